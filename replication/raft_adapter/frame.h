// The framing of what the adapter hands the engine: an entry's or a
// snapshot's bytes behind their length, padded to a multiple of 8 bytes.
// The engine's log and wire formats pad every payload to 8 bytes, and its
// receive path reads a payload of any other length past the end of its
// buffer: a frame always has a length it handles, and still gives back the
// exact bytes.
#ifndef KESTRUNE_REPLICATION_RAFT_ADAPTER_FRAME_H
#define KESTRUNE_REPLICATION_RAFT_ADAPTER_FRAME_H

#include <cstddef>
#include <string_view>

namespace kestrune::replication {

// The size of the frame of a payload of `size` bytes.
size_t frame_size(size_t size);
// Writes the frame of payload into out, which has frame_size(payload.size())
// bytes.
void frame_write(std::string_view payload, char* out);
// The payload of a frame of `size` bytes at data: false when it is not a
// frame (too short, or a length beyond it).
bool frame_read(const void* data, size_t size, std::string_view* payload);

}  // namespace kestrune::replication

#endif
