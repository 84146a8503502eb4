#ifndef YELVO_CYLZOBOUNDED_H
#define YELVO_CYLZOBOUNDED_H

#include <lzo/lzoconf.h>

// Decoders for the lzo1 and lzo1a formats that check every read against the
// input end, every write against *out_len (the capacity on entry) and every
// match against the start of the output: liblzo2 has only unchecked ones, and
// our input comes from the network. On return *out_len holds the bytes
// written. Results: LZO_E_OK, LZO_E_INPUT_OVERRUN, LZO_E_OUTPUT_OVERRUN,
// LZO_E_LOOKBEHIND_OVERRUN.
int CYLzo1DecompressBounded(const lzo_bytep in, lzo_uint in_len, lzo_bytep out, lzo_uintp out_len,
                            lzo_voidp unused);
int CYLzo1aDecompressBounded(const lzo_bytep in, lzo_uint in_len, lzo_bytep out, lzo_uintp out_len,
                             lzo_voidp unused);

#endif
