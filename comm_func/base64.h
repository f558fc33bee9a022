/*
 * Base64 in the standard alphabet (RFC 4648 section 4, "+/") and the URL-safe one (section 5,
 * "-_"). Every encoder pads with "=" to a multiple of 4 characters and zero-terminates.
 *
 * Output sizes the functions are not told are the caller's duty:
 *  - encoding n bytes writes BASE64_ENCODED_SIZE(n) bytes (the text encoders encode the text
 *    and its terminating zero, so n = strlen + 1 for them);
 *  - decoding writes at most 3 bytes per 4 characters of the encoded text, and no terminating
 *    zero.
 * Decoders do not report characters outside the alphabet (they decode as the value 255); they
 * stop at the first "=" in the third or fourth place of a group, and at the terminating zero,
 * so an unpadded text decodes as if it were padded.
 */
#ifndef COMM_FUNC_BASE64_H
#define COMM_FUNC_BASE64_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BASE64_ENCODED_SIZE(n) ((((n) + 2) / 3) * 4 + 1)

/* Encode the text and its terminating zero (abc gives YWJjAA==). The output buffer, or null. */
char *base64_encode_str(const char *srcdata, char *base64);
char *base64url_encode_str(const char *srcdata, char *base64);
/* Number of bytes written, or -1 for a null pointer. */
int base64_decode_str(const char *base64, char *outdata);
int base64url_decode_str(const char *base64, char *outdata);

/* Encode binlength bytes (none for a count of 0 or below). The output buffer, or null. */
char *base64_encode_bin(const unsigned char *bindata, int32_t binlength, char *base64);
/* Encode count bytes into dst_buf of dst_size bytes. Null for a null pointer, for a count of
 * 0x3FFFFFFF or more, or for dst_size below count * 4 / 3 + 12. */
char *base64url_encode_bin(const unsigned char *src, uint32_t count, char *dst_buf, int32_t dst_size);
/* Number of bytes written, or 0 for a null pointer. */
int base64_decode_bin(const char *base64, unsigned char *bindata);

#ifdef __cplusplus
}
#endif

#endif
