# Rewrites rpcgen's codecs (FILE) so that variable-length opaque and string
# fields decode through kestrune_xdr_bytes and kestrune_xdr_string
# (bounded_xdr.h), which refuse a length longer than the record before
# anything is allocated. Run as cmake -DFILE=... -P bound_xdr_lengths.cmake.
file(READ ${FILE} text)
string(REGEX REPLACE "([^A-Za-z0-9_])xdr_bytes \\(" "\\1kestrune_xdr_bytes (" text "${text}")
string(REGEX REPLACE "([^A-Za-z0-9_])xdr_string \\(" "\\1kestrune_xdr_string (" text "${text}")
string(REGEX MATCH "[^A-Za-z0-9_]xdr_(bytes|string|array) \\(" left "${text}")
if(left)
  message(FATAL_ERROR "${FILE}: a variable-length field still decodes without a length check: ${left}")
endif()
if(NOT text MATCHES "kestrune_xdr_bytes \\(")
  message(FATAL_ERROR "${FILE}: no opaque field found; has rpcgen's output changed?")
endif()
file(WRITE ${FILE} "#include \"bounded_xdr.h\"\n${text}")
