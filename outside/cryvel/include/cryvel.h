/* Model-file cipher. The key text of the model folder is stretched with
 * PBKDF2-HMAC-SHA256 (random salt) into an AES-256-GCM key; the cipher text
 * is salt (16) | nonce (12) | encrypted data | tag (16), so a wrong key or a
 * changed byte fails authentication instead of yielding garbage. */
#ifndef CRYVEL_H
#define CRYVEL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes that enciphering adds to the plain text. */
#define CRYVEL_OVERHEAD 44

/* Deciphers inLen bytes into out, which needs room for inLen bytes (never
 * more is written), and sets *outLen to the plain text's length.
 * 0 on success; non-zero for a bad argument, a wrong key or a damaged text
 * (out then holds nothing usable and *outLen is 0). */
int des3_decrypt_data(const char* key, const unsigned char* in, int inLen, unsigned char* out, int* outLen);

/* Enciphers inLen bytes into out (room for outCapacity bytes, which must be
 * at least inLen + CRYVEL_OVERHEAD) and sets *outLen. 0 on success. */
int des3_encrypt_data(const char* key, const unsigned char* in, int inLen, unsigned char* out, int outCapacity,
                      int* outLen);

#ifdef __cplusplus
}
#endif
#endif
