// The configuration file and the values of the long options: a file that
// sets everything, each kind of bad file refused with the line to blame,
// and the texts that --port, --listen, --map-ceiling and --metrics take.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "server/option_values.h"
#include "server/server_config.h"
#include "transport/io_thread_count.h"

namespace kestrune {
namespace {

// Each test has a directory of its own, so tests that run at the same time never write the same
// file. The expected errors begin with path_, since the directory's name differs on every run.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to be a writable array, not a pointer to a literal, because mkdtemp replaces the
    // six X characters in place.
    char pattern[] = "/tmp/kestrune_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/server.conf";
  }
  void TearDown() override {
    // The file goes first, as rmdir removes only an empty directory. In a test that never wrote
    // the file, this call just fails and the directory is still removed.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Writes `text` as the file and reads it.
  int read(const std::string& text, ServerConfig* config, std::string* error) {
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before it is read back. Opening truncates, so a test can call read several times and each
    // call sees only its own text.
    std::ofstream(path_) << text;
    return read_server_config(path_, config, error);
  }
  std::string dir_;
  std::string path_;
};

TEST_F(ConfigFile, EverySettingAndEveryHome) {
  ServerConfig config;
  std::string error;
  // In TOML a key belongs to the table header above it, so the general settings have to come
  // before [tls] and the homes. The two map_ceiling keys do not clash, because one stands at the
  // top and the other in a [[home]], and they also cover both spellings, a string with a unit and
  // a plain integer.
  ASSERT_EQ(read("# all of it\n"
                 "verbose = true\n"
                 "timeout = 30\n"
                 "max_timeout = 600\n"
                 "idle_timeout = 3600\n"
                 "log_file = \"/run/kestrune/server.log\"\n"
                 "port = 35145\n"
                 "listen = [\"127.0.0.1\", \"::1\"]\n"
                 "map_ceiling = \"64G\"\n"
                 "metrics = \"[::1]:9464\"\n"
                 "[tls]\n"
                 "certificate = \"/etc/kestrune/server.crt\"\n"
                 "key = \"/etc/kestrune/server.key\"\n"
                 "client_ca = \"/etc/kestrune/ca.crt\"\n"
                 "required = false\n"
                 "[[home]]\n"
                 "path = \"/srv/one\"\n"
                 "map_ceiling = 1048576\n"
                 "[[home]]\n"
                 "path = \"/srv/two\"\n",
                 &config, &error),
            0)
      << error;
  EXPECT_EQ(config.verbose, true);
  EXPECT_EQ(config.timeout, 30);
  EXPECT_EQ(config.max_timeout, 600);
  EXPECT_EQ(config.idle_timeout, 3600);
  EXPECT_EQ(config.log_file, "/run/kestrune/server.log");
  EXPECT_EQ(config.port, 35145);
  EXPECT_EQ(config.listen, (std::vector<std::string>{"127.0.0.1", "::1"}));
  // The 64 is widened before the shift: 64G is 2^36, or 68719476736 bytes, which does not fit in
  // 32 bits.
  EXPECT_EQ(config.map_ceiling, uint64_t{64} << 30);
  EXPECT_EQ(config.metrics, "[::1]:9464");
  EXPECT_EQ(config.tls_certificate, "/etc/kestrune/server.crt");
  EXPECT_EQ(config.tls_key, "/etc/kestrune/server.key");
  EXPECT_EQ(config.tls_client_ca, "/etc/kestrune/ca.crt");
  EXPECT_EQ(config.tls_required, false);
  ASSERT_EQ(config.homes.size(), 2u);
  EXPECT_EQ(config.homes[0].path, "/srv/one");
  EXPECT_EQ(config.homes[0].map_ceiling, 1048576u);
  EXPECT_EQ(config.homes[1].path, "/srv/two");
  // The general ceiling of 64G is not copied into a home that gives none. Such a home reads as 0,
  // so the two levels stay apart in the result.
  EXPECT_EQ(config.homes[1].map_ceiling, 0u);
}

TEST_F(ConfigFile, TheSocketAndAnonymousRemoteService) {
  ServerConfig config;
  std::string error;
  ASSERT_EQ(read("socket = \"/run/kdb/socket\"\nserve_remote_anonymous = true\n", &config, &error), 0) << error;
  EXPECT_EQ(config.socket, "/run/kdb/socket");
  EXPECT_EQ(config.serve_remote_anonymous, true);
  // The same config is used again on purpose. This file leaves out serve_remote_anonymous, and the
  // true from the first read must be gone afterwards: a successful read replaces the settings and
  // does not merge into them.
  ASSERT_EQ(read("socket = \"none\"\n", &config, &error), 0) << error;
  // The word "none" is kept as it stands, not turned into an empty string, and is exempt from the
  // rule that a socket path is absolute.
  EXPECT_EQ(config.socket, "none");
  EXPECT_FALSE(config.serve_remote_anonymous.has_value());
}

TEST_F(ConfigFile, AReplicaSetMember) {
  ServerConfig config;
  std::string error;
  ASSERT_EQ(read("[replication]\n"
                 "id = 2\n"
                 "address = \"10.0.0.2:7100\"\n"
                 "data_dir = \"/var/lib/kestrune/raft\"\n"
                 "peers = [ { id = 1, address = \"10.0.0.1:7100\" }, { id = 3, address = \"[fd00::3]:7100\" } ]\n"
                 "join = true\n"
                 "snapshot_threshold = 100\n",
                 &config, &error),
            0)
      << error;
  ASSERT_TRUE(config.replication.has_value());
  const ReplicationConfig& r = *config.replication;
  EXPECT_EQ(r.id, 2u);
  EXPECT_EQ(r.address, "10.0.0.2:7100");
  EXPECT_EQ(r.data_dir, "/var/lib/kestrune/raft");
  // The peers are the other members only. This server, id 2, is described by id and address and is
  // not added to the list.
  ASSERT_EQ(r.peers.size(), 2u);
  EXPECT_EQ(r.peers[0].id, 1u);
  EXPECT_EQ(r.peers[1].address, "[fd00::3]:7100");
  EXPECT_TRUE(r.join);
  EXPECT_EQ(r.snapshot_threshold, 100u);
  // The file does not give snapshot_trailing, so this is its default, whereas snapshot_threshold
  // above holds the value that was given.
  EXPECT_EQ(r.snapshot_trailing, 8192u);
  // A fresh config, so that a replication table left from the read above cannot hide whether this
  // file set one.
  ServerConfig plain;
  ASSERT_EQ(read("verbose = true\n", &plain, &error), 0);
  EXPECT_FALSE(plain.replication.has_value()) << "without the table, a server of its own";
}

// Both ends of the range are accepted; the values just outside, -1 and 65, are among the refused
// files below.
TEST_F(ConfigFile, IoThreads) {
  ServerConfig config;
  std::string error;
  ASSERT_EQ(read("io_threads = 0\n", &config, &error), 0) << error;
  EXPECT_EQ(config.io_threads, 0);
  ASSERT_EQ(read("io_threads = 64\n", &config, &error), 0) << error;
  EXPECT_EQ(config.io_threads, 64);
}

TEST_F(ConfigFile, AnEmptyFileSetsNothing) {
  ServerConfig config;
  std::string error;
  ASSERT_EQ(read("", &config, &error), 0) << error;
  // Each setting is used as a condition. For listen, which is an optional list, that asks whether
  // the key was given at all and not whether the list has entries.
  EXPECT_FALSE(config.verbose || config.timeout || config.port || config.listen || config.map_ceiling);
  EXPECT_TRUE(config.homes.empty());
}

TEST_F(ConfigFile, BadFilesAreRefusedWithTheirLine) {
  struct Case {
    const char* text;
    std::string where_and_why;  // after the path
  };
  const Case cases[] = {
      {"verbose = true\ncolour = \"blue\"\n", ":2: unknown key 'colour'"},
      {"\n\ntimeout = \"300\"\n", ":3: timeout must be a whole number of seconds from 1 to 2147483647"},
      {"timeout = 0\n", ":1: timeout must be a whole number of seconds from 1 to 2147483647"},
      {"idle_timeout = -5\n", ":1: idle_timeout must be a whole number of seconds from 1 to 2147483647"},
      {"max_timeout = 2147483648\n", ":1: max_timeout must be a whole number of seconds from 1 to 2147483647"},
      {"verbose = 1\n", ":1: verbose must be true or false"},
      {"port = 70000\n", ":1: port must be a port number from 0 to 65535"},
      {"listen = \"::1\"\n", ":1: listen must be a list of addresses, such as [\"127.0.0.1\", \"::1\"]"},
      {"listen = [\n  \"127.0.0.1\",\n  \"localhost\",\n]\n",
       ":3: listen: 'localhost' is not an IPv4 or IPv6 address (such as 127.0.0.1, 0.0.0.0, ::1 or ::)"},
      {"map_ceiling = \"64X\"\n",
       ":1: map_ceiling: '64X' is not a size (a number of bytes, or of K, M, G or T, such as 64G)"},
      {"metrics = \"::1:9464\"\n",
       ":1: metrics: '::1:9464' is not ADDRESS:PORT (such as 127.0.0.1:9464 or [::1]:9464)"},
      {"log_file = \"\"\n", ":1: log_file must be a non-empty string"},
      {"[home]\npath = \"/srv/one\"\n", ":1: home must be [[home]] tables, each with a path"},
      {"[[home]]\npath = \"/srv/one\"\n[[home]]\nmap_ceiling = \"8G\"\n", ":3: [[home]] without a path"},
      {"map_ceiling = 5\n", ":1: map_ceiling: a ceiling must be 0 (none) or at least 1M"},
      {"[[home]]\npath = \"/srv/one\"\nmap_ceiling = \"512K\"\n", ":3: map_ceiling: a ceiling must be 0 (none) or at least 1M"},
      {"[[home]]\npath = \"/srv/one\"\nname = \"one\"\n", ":3: unknown key 'name' in [[home]]"},
      {"[tls]\ncert = \"x\"\n", ":2: unknown key 'cert' in [tls]"},
      {"[tls]\ncertificate = \"/c\"\nrequired = \"yes\"\n", ":3: required must be true or false"},
      {"[tls]\nkey = \"\"\n", ":2: key must be a non-empty string"},
      {"tls = \"on\"\n", ":1: tls must be a [tls] table"},
      {"\nsocket = \"run/socket\"\n", ":2: socket: 'run/socket' is not an absolute path (or none, for no socket)"},
      {"socket = \"/run/dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\"\n", ":1: socket: a socket's path has at most 107 bytes"},
      {"socket = \"\"\n", ":1: socket must be a non-empty string"},
      {"serve_remote_anonymous = \"yes\"\n", ":1: serve_remote_anonymous must be true or false"},
      {"[replication]\nid = 1\naddress = \"10.0.0.1:7100\"\ndata_dir = \"/r\"\n",
       ":1: [replication] needs id, address, data_dir and peers"},
      {"[replication]\nid = 0\n", ":2: id must be a whole number from 1"},
      {"[replication]\naddress = \"10.0.0.1\"\n", ":2: address must be \"host:port\" with a port from 1 to 65535"},
      {"[replication]\naddress = \"10.0.0.1:70000\"\n", ":2: address must be \"host:port\" with a port from 1 to 65535"},
      {"[replication]\npeers = []\n", ":2: peers must be a list of { id = N, address = \"host:port\" }"},
      {"[replication]\npeers = [ { id = 2 } ]\n", ":2: a peer needs id and address"},
      {"[replication]\npeers = [ { id = 2, addr = \"h:1\" } ]\n", ":2: unknown key 'addr' in a peer"},
      {"[replication]\nid = 1\naddress = \"a:1\"\ndata_dir = \"/r\"\npeers = [ { id = 1, address = \"b:1\" } ]\n",
       ":1: [replication]: two members have id 1"},
      {"[replication]\nid = 1\naddress = \"a:1\"\ndata_dir = \"/r\"\npeers = [ { id = 2, address = \"a:1\" } ]\n",
       ":1: [replication]: two members listen on a:1"},
      {"[replication]\nsnapshot_threshold = 0\n", ":2: snapshot_threshold must be a whole number of entries from 1"},
      {"[replication]\nleader = true\n", ":2: unknown key 'leader' in [replication]"},
      {"io_threads = 65\n", ":1: io_threads must be a number of I/O threads from 0 to 64"},
      {"io_threads = -1\n", ":1: io_threads must be a number of I/O threads from 0 to 64"},
      {"io_threads = \"4\"\n", ":1: io_threads must be a number of I/O threads from 0 to 64"},
      {"port = 1\nport = 2\n", ":2: Error while parsing key-value pair: cannot redefine existing integer 'port'"},
      {"timeout = \n", ":1: Error while parsing key-value pair: expected value, saw '\\n'"},
  };
  for (const Case& c : cases) {
    ServerConfig config;
    // A value set beforehand, which no file in the list asks for. It would be lost if the reader
    // cleared the config first, or stored a port before it had accepted the whole file.
    config.port = 7;
    std::string error;
    EXPECT_EQ(read(c.text, &config, &error), 1) << c.text;
    // The whole message is compared, so rewording a reason in the reader means changing its case
    // here too.
    EXPECT_EQ(error, path_ + c.where_and_why) << c.text;
    EXPECT_EQ(config.port, 7) << "a refused file changes nothing: " << c.text;
  }
}

TEST_F(ConfigFile, AFileThatCannotBeReadGivesTheSystemsReason) {
  ServerConfig config;
  std::string error;
  // The file is never created. With no line to blame, the message is the path and the system's
  // text for the error, without a number between them.
  EXPECT_EQ(read_server_config(dir_ + "/absent.conf", &config, &error), 1);
  EXPECT_EQ(error, dir_ + "/absent.conf: No such file or directory");
}

TEST(ShippedConfigFile, IsAccepted) {
  // Whatever runs the tests has to set this variable to the root of the source tree. The check
  // comes before the path is built, because a std::string must not be made from a null pointer.
  const char* source = std::getenv("KESTRUNE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  ServerConfig config;
  std::string error;
  ASSERT_EQ(read_server_config(std::string(source) + "/packaging/kestrune_db_svc.conf", &config, &error), 0)
      << error;
  // Any change to the homes in the shipped file has to be made here as well.
  ASSERT_EQ(config.homes.size(), 1u);
  EXPECT_EQ(config.homes[0].path, "/var/lib/kestrune/default");
}

TEST(OptionValues, Ports) {
  // An expected value of -1 means the text is refused. 65536 must not wrap round to 0, and the
  // whole text has to be digits, so "80x" and " 80" fail although strtol would read 80 from both.
  const std::pair<const char*, int> cases[] = {{"0", 0}, {"5555", 5555}, {"65535", 65535}, {"65536", -1},
                                               {"-1", -1}, {"", -1},        {"80x", -1},     {" 80", -1}};
  for (const auto& [text, expected] : cases) {
    uint16_t port = 1;
    std::string reason;
    EXPECT_EQ(parse_port(text, &port, &reason), expected >= 0) << text;
    // The port starts at 1, which is no expected result, so a refused text shows that it left the
    // caller's value alone.
    EXPECT_EQ(port, expected >= 0 ? expected : 1) << text;
  }
}

// --io-threads and io_threads: 0 (none) to 64; the default by usable CPUs.
TEST(OptionValues, IoThreads) {
  const std::pair<const char*, int> cases[] = {{"0", 0},   {"4", 4}, {"64", 64}, {"65", -1},
                                               {"-1", -1}, {"", -1}, {"2x", -1}};
  for (const auto& [text, expected] : cases) {
    // As with the ports, 7 is a value that no accepted text gives, so it must survive each
    // refusal.
    int32_t count = 7;
    std::string reason;
    EXPECT_EQ(parse_io_threads(text, &count, &reason), expected >= 0) << text;
    EXPECT_EQ(count, expected >= 0 ? expected : 7) << text;
  }
  // The pairs sit on both sides of each step: 3 CPUs give no I/O threads and 4 give two, 7 still
  // give two and 8 give four. 64 CPUs also give four, so the default does not keep growing with
  // the machine.
  const std::pair<size_t, size_t> defaults[] = {{1, 0}, {3, 0}, {4, 2}, {7, 2}, {8, 4}, {64, 4}};
  for (const auto& [cpus, threads] : defaults) EXPECT_EQ(default_io_threads(cpus), threads) << cpus << " CPUs";
}

TEST(OptionValues, ListenAddresses) {
  // The number is the expected address family, with -1 for a refusal. Brackets are taken round an
  // IPv6 address but not round an IPv4 one, host names are not looked up, and the short form
  // "1.2.3", which inet_aton would accept, is refused.
  const std::pair<const char*, int> cases[] = {
      {"127.0.0.1", AF_INET}, {"0.0.0.0", AF_INET}, {"::1", AF_INET6}, {"::", AF_INET6}, {"[::1]", AF_INET6},
      {"[127.0.0.1]", -1},    {"localhost", -1},    {"::1:", -1},      {"", -1},         {"1.2.3", -1}};
  for (const auto& [text, family] : cases) {
    sockaddr_storage address{};
    std::string reason;
    EXPECT_EQ(parse_listen_address(text, &address, &reason), family >= 0) << text;
    if (family >= 0) {
      EXPECT_EQ(address.ss_family, family) << text;
    }
  }
}

TEST(OptionValues, Sizes) {
  // Units are powers of 1024 however they are written: "64K" and "64kib" both give 65536, and
  // "2TB" is 2 * 2^40 and not 2 * 10^12. The last entry is the largest value that fits in 64 bits.
  const std::pair<const char*, uint64_t> good[] = {
      {"0", 0}, {"4096", 4096}, {"64K", 64u << 10}, {"64kib", 64u << 10}, {"3M", 3u << 20},
      {"64G", uint64_t{64} << 30}, {"2TB", uint64_t{2} << 40}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, bytes] : good) {
    uint64_t value = 1;
    std::string reason;
    EXPECT_TRUE(parse_size(text, &value, &reason)) << text;
    EXPECT_EQ(value, bytes) << text;
  }
  // Two of these overflow in different places. "16777216T" is 2^24 * 2^40 = 2^64, so its digits
  // fit and only the multiplication goes too far, while the last text is too large as digits
  // alone.
  for (const char* text : {"", "G", "-1", "1.5G", "64X", "64GG", "16777216T", "18446744073709551616"}) {
    uint64_t value = 1;
    std::string reason;
    EXPECT_FALSE(parse_size(text, &value, &reason)) << text;
    EXPECT_EQ(value, 1u) << text;
  }
}

TEST(OptionValues, Endpoints) {
  for (const char* text : {"127.0.0.1:9464", "[::1]:9464", "0.0.0.0:1"}) {
    std::string reason;
    EXPECT_TRUE(check_endpoint(text, &reason)) << text;
  }
  // An endpoint is stricter than its parts. Port 0 is refused here though parse_port takes it, an
  // address without a port is not enough, and an IPv6 address needs brackets because "::1:9464"
  // could be read as an address in full.
  for (const char* text : {"::1:9464", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "localhost:9464", ":9464",
                           "[127.0.0.1]:9464"}) {
    std::string reason;
    EXPECT_FALSE(check_endpoint(text, &reason)) << text;
  }
}

TEST(OptionValues, SocketPaths) {
  // The longest path a socket address holds is 107 bytes and its NUL.
  const std::string longest = "/" + std::string(106, 's');
  for (const std::string& text : {std::string("none"), std::string("/run/kdb/socket"), longest}) {
    std::string path, reason;
    EXPECT_TRUE(parse_socket_path(text, &path, &reason)) << text << ": " << reason;
    EXPECT_EQ(path, text);
  }
  for (const std::string& text : {std::string(""), std::string("socket"), std::string("./socket"), longest + "s"}) {
    // The path starts with a text of its own so that a refusal can be seen to leave it alone; the
    // reason must be filled in, since it is what the user gets to read.
    std::string path = "kept", reason;
    EXPECT_FALSE(parse_socket_path(text, &path, &reason)) << text;
    EXPECT_EQ(path, "kept");
    EXPECT_FALSE(reason.empty());
  }
}

}  // namespace
}  // namespace kestrune
