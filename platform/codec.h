// Codec pointers. The RPC runtime declares xdr_void without parameters, so
// a direct cast of it to a codec pointer draws a warning; going through the
// generic function pointer type is the documented way to convert.
#ifndef KESTRUNE_PLATFORM_CODEC_H
#define KESTRUNE_PLATFORM_CODEC_H

#include <rpc/rpc.h>

namespace kestrune {

// The codec of an empty record (the null procedure's arguments and reply).
inline xdrproc_t void_codec() { return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(&xdr_void)); }

// Any record's codec as the runtime's codec type.
template <typename Record>
xdrproc_t codec_of(bool_t (*codec)(XDR*, Record*)) {
  return reinterpret_cast<xdrproc_t>(codec);
}

}  // namespace kestrune

#endif
