// The uring shape of io_model_server: one thread reads, executes and writes
// as the loop does, but through io_uring.
#ifndef KESTRUNE_BENCH_IO_MODELS_URING_SHAPE_H_
#define KESTRUNE_BENCH_IO_MODELS_URING_SHAPE_H_

#include <cstdint>

namespace kestrune::bench::io_models {

// Serves null calls on 127.0.0.1:port until killed, on one thread and one
// ring: connections receive through multishot recv into a provided buffer
// ring (single-shot recv into each connection's own buffer where the kernel
// refuses that), and every reply of a turn goes out with one submission.
// sqpoll: a kernel thread polls the submission queue (IORING_SETUP_SQPOLL).
// Returns 3 after one line on stderr when io_uring is refused or not built
// in, 1 when the port cannot be listened on.
int run_uring(uint16_t port, bool sqpoll);

}  // namespace kestrune::bench::io_models

#endif  // KESTRUNE_BENCH_IO_MODELS_URING_SHAPE_H_
