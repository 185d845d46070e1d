/*
 * Keeps one replaceable test that decides whether calls are served; with none installed,
 * serving_refusal answers 0.
 */
#include "procs/serving_gate.h"

#include "rpc_records.h"

namespace kestrune {
namespace {
bool (*g_serving)() = nullptr;
}  // namespace

void set_serving_gate(bool (*serving)()) { g_serving = serving; }

int serving_refusal() { return g_serving == nullptr || g_serving() ? 0 : ERR_NOT_LEADER; }

}  // namespace kestrune
