// The call latencies the metrics endpoint serves: calls are tallied as they
// are served and handed to the histograms when a scrape asks, so each
// scrape shows every call up to it, each in the bucket its time falls in.
#include "server/metrics_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "server/procedure_table.h"

namespace kestrune {
namespace {

constexpr unsigned long kProcedure = 1;

// The line of `series` in `text` (up to its value), or "".
std::string line_of(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

TEST(MetricsRegistry, EachScrapeShowsEveryCallTimedBeforeItInItsBucket) {
  ASSERT_EQ(metrics_registry_start(), 0);
  const std::string name = procedure_name(kProcedure);
  const std::string series = "kestrune_call_duration_seconds_bucket{procedure=\"" + name + "\",le=\"";
  for (double seconds : {0.000005, 0.00001, 0.00002, 2.0}) metrics_note_call_seconds(kProcedure, seconds);
  std::string text;
  ASSERT_EQ(metrics_text(&text), 0);
  struct Case {
    const char* bound;
    int calls;
  };
  // A call of exactly a bound's time counts in that bound's bucket.
  for (const Case& c : {Case{"1e-05", 2}, Case{"2.5e-05", 3}, Case{"1", 3}, Case{"+Inf", 4}}) {
    EXPECT_EQ(line_of(text, series + c.bound + "\"}"), series + c.bound + "\"} " + std::to_string(c.calls)) << text;
  }

  // The next scrape adds what came since to what the first one showed.
  metrics_note_call_seconds(kProcedure, 0.00001);
  ASSERT_EQ(metrics_text(&text), 0);
  EXPECT_EQ(line_of(text, series + "1e-05\"}"), series + "1e-05\"} 3");
  const std::string count = "kestrune_call_duration_seconds_count{procedure=\"" + name + "\"}";
  EXPECT_EQ(line_of(text, count), count + " 5");
  ASSERT_EQ(metrics_text(&text), 0);
  EXPECT_EQ(line_of(text, count), count + " 5") << "a scrape hands each call on once";
}

}  // namespace
}  // namespace kestrune
