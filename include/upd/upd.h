/* libupd: check, restore and write wrapped update files in memory. C99 and C++.
 *
 * A wrapped file is a header (6 bytes in the basic form, 91 in the extended form) holding the
 * body's length and the 16-bit checksum of the plain content, then the content scrambled with
 * two repeating XOR keys. docs/format.md describes the bytes.
 *
 * The library does no file I/O, keeps no global mutable state and allocates only in the
 * `*_create` functions and in the `*_copy` functions given no memory; it needs nothing but the C
 * library. Every function is reentrant. A state object (`upd_restorer`, `upd_wrapper`,
 * `upd_checksum_state`) may be used by one thread at a time; distinct objects need no locking.
 * The first call that checksums or scrambles picks the fastest kernels for this CPU, once per
 * process, in a thread-safe way, keeping the choice in a static variable.
 *
 * Functions that can fail return an `upd_error` value as an int; nothing throws. Each function's
 * comment lists every code it can return. Output parameters are written only as documented.
 * Sizes of bodies are limited by the format to 2^32 - 1 bytes.
 */
#ifndef UPD_UPD_H
#define UPD_UPD_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(UPD_STATIC)
#if defined(UPD_BUILDING)
#define UPD_API __declspec(dllexport)
#else
#define UPD_API __declspec(dllimport)
#endif
#elif defined(UPD_BUILDING) && defined(__GNUC__)
#define UPD_API __attribute__((visibility("default")))
#else
#define UPD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; upd_version_number() gives that of the library loaded. */
#define UPD_VERSION_MAJOR 1
#define UPD_VERSION_MINOR 1
#define UPD_VERSION_PATCH 0
#define UPD_VERSION_NUMBER (UPD_VERSION_MAJOR * 10000 + UPD_VERSION_MINOR * 100 + UPD_VERSION_PATCH)
#define UPD_VERSION_STRING "1.1.0"

UPD_API uint32_t upd_version_number(void); /* MAJOR * 10000 + MINOR * 100 + PATCH */
UPD_API const char* upd_version_string(void);

/* Results. The values never change; new ones are only ever added at the end. */
typedef enum upd_error {
  UPD_OK = 0,
  UPD_ERROR_ARGUMENT = 1,  /* a NULL pointer where data is needed, or a size or form out of range */
  UPD_ERROR_KEYS = 2,      /* a key set with a zero byte, or whose size field is too small */
  UPD_ERROR_TRUNCATED = 3, /* the input ends inside the header or the body */
  UPD_ERROR_CHECKSUM = 4,  /* the body is complete but its checksum differs from the header's */
  UPD_ERROR_FORM = 5,      /* the header is not of the form asked for */
  UPD_ERROR_OUTPUT_SIZE = 6, /* the output buffer is too small; nothing was written */
  UPD_ERROR_TOO_LARGE = 7,   /* a body beyond the format's limit or the caller's */
  UPD_ERROR_STATE = 8,       /* a call out of order: data after the end, or a finished wrapper */
  UPD_ERROR_MEMORY = 9,      /* an allocation failed */
  UPD_ERROR_INTERNAL = 10,   /* a fault inside the library; no function of this version gives it */
  /* Since 1.1, and given only by the functions of 1.1 and the state objects they make: */
  UPD_ERROR_VERSION = 11,     /* the caller's header is newer than this library, or another major */
  UPD_ERROR_NO_PROGRESS = 12, /* nothing could be taken or given: the output has no room */
  UPD_END = 13                /* not an error: the body is complete and all of it given out */
} upd_error;

/* A fixed English sentence for `code`; "unknown error" for a value not listed above. */
UPD_API const char* upd_strerror(int code);

/* The two forms. UPD_FORM_UNKNOWN, where a form is asked for, means "whichever this is". */
typedef enum upd_form { UPD_FORM_UNKNOWN = 0, UPD_FORM_BASIC = 1, UPD_FORM_EXTENDED = 2 } upd_form;

#define UPD_BASIC_HEADER_SIZE 6
#define UPD_EXTENDED_HEADER_SIZE 91
#define UPD_MAX_HEADER_SIZE 91
#define UPD_MAX_BODY_LENGTH 0xFFFFFFFFu

/* A network's key set. Set `size` to sizeof(upd_keys). No key byte may be zero. */
typedef struct upd_keys {
  uint32_t size;
  uint8_t key_a[8]; /* basic form */
  uint8_t key_b[7];
  uint8_t xkey_1[7]; /* extended form: the tag and the body */
  uint8_t xkey_2[6];
  uint8_t xtag[7]; /* the tag constant, carried scrambled in the extended header */
} upd_keys;

/* The key set this library was built with. Wherever a `const upd_keys*` is taken, NULL means
 * this set. */
UPD_API const upd_keys* upd_builtin_keys(void);

/* What a header says. Set `size` to sizeof(upd_info) before passing it. */
typedef struct upd_info {
  uint32_t size;
  int32_t form;         /* upd_form */
  uint32_t header_size; /* 6 or 91; 0 while the form is unknown */
  uint32_t body_length;
  uint16_t checksum; /* as stored in the header */
  int16_t param1;    /* extended form only; 0 otherwise */
  int16_t param2;
  uint16_t reserved; /* 0 */
} upd_info;

/* Reads the header from the first `size` bytes of a file (91 are always enough; more are
 * ignored), which may be followed by more. `form` is the form expected, or UPD_FORM_UNKNOWN to
 * tell it from the bytes: a file whose first 8 bytes are the extended tag's mark is extended, any
 * other is basic (docs/format.md, "Telling the forms apart"). Fills `*info` with what could be
 * learnt. Returns UPD_OK; UPD_ERROR_TRUNCATED when the header is incomplete (info->form says which
 * form, or UPD_FORM_UNKNOWN while the bytes agree with the mark but are fewer: more bytes decide
 * it, and were they the whole file it would be basic, as upd_verify finds); UPD_ERROR_FORM when an
 * extended header was asked for and a byte differs from the mark; UPD_ERROR_KEYS;
 * UPD_ERROR_ARGUMENT. */
UPD_API int upd_inspect(const upd_keys* keys, int form, const void* data, size_t size,
                        upd_info* info);

/* Checks a whole file in memory: the header, `body_length` bytes behind it (trailing bytes are
 * ignored) and the checksum, without writing the plain content anywhere. A file that ends while
 * its bytes agree with the mark is basic. `info` may be NULL. Returns UPD_OK when intact;
 * UPD_ERROR_TRUNCATED, UPD_ERROR_CHECKSUM or UPD_ERROR_FORM (extended asked, a byte differs from
 * the mark) otherwise; UPD_ERROR_KEYS; UPD_ERROR_ARGUMENT. */
UPD_API int upd_verify(const upd_keys* keys, int form, const void* data, size_t size,
                       upd_info* info);

/* Restores the plain content of a whole file in memory into `out`, which must not overlap `data`
 * and needs room for info.body_length bytes (upd_inspect tells it). The form is told as by
 * upd_verify. `*out_size` gets the number of bytes written. Returns UPD_OK when the checksum
 * matched; UPD_ERROR_CHECKSUM, after which `out` holds the restored but damaged content;
 * UPD_ERROR_TRUNCATED, UPD_ERROR_FORM, UPD_ERROR_OUTPUT_SIZE (nothing written), UPD_ERROR_KEYS,
 * UPD_ERROR_ARGUMENT. `info` may be NULL. */
UPD_API int upd_restore(const upd_keys* keys, int form, const void* data, size_t size, void* out,
                        size_t out_capacity, size_t* out_size, upd_info* info);

/* The size of the wrapped file for `size` plain bytes in `form`; 0 when `form` is not basic or
 * extended or `size` exceeds UPD_MAX_BODY_LENGTH. */
UPD_API size_t upd_wrap_bound(int form, size_t size);

/* Writes the wrapped form of `size` plain bytes into `out` (not overlapping `data`), which needs
 * room for upd_wrap_bound(form, size) bytes. `param1` and `param2` go into an extended header and
 * must be 0 for the basic form. `*out_size` gets the number of bytes written. Returns UPD_OK;
 * UPD_ERROR_TOO_LARGE, UPD_ERROR_OUTPUT_SIZE (nothing written), UPD_ERROR_KEYS, UPD_ERROR_ARGUMENT
 * (a NULL `out` among them). */
UPD_API int upd_wrap(const upd_keys* keys, int form, int16_t param1, int16_t param2,
                     const void* data, size_t size, void* out, size_t out_capacity,
                     size_t* out_size);

/* Streaming restore. A restorer takes a wrapped file in pieces of any size and gives back the
 * plain content as it goes; those bytes are unverified until upd_restorer_finish returns UPD_OK.
 * Either upd_restorer_create/upd_restorer_free, or upd_restorer_init on caller memory of
 * upd_restorer_size() bytes aligned as malloc's result (no allocation at all; the memory must not
 * move while in use). A `max_body_length` of 0 means UPD_MAX_BODY_LENGTH; a header announcing
 * more fails with UPD_ERROR_TOO_LARGE before any body byte is taken. */
typedef struct upd_restorer upd_restorer;

UPD_API size_t upd_restorer_size(void);
/* UPD_OK, UPD_ERROR_KEYS or UPD_ERROR_ARGUMENT (memory too small or misaligned among them). */
UPD_API int upd_restorer_init(void* memory, size_t memory_size, const upd_keys* keys, int form,
                              uint32_t max_body_length, upd_restorer** restorer);
/* UPD_OK, UPD_ERROR_MEMORY, UPD_ERROR_KEYS or UPD_ERROR_ARGUMENT. */
UPD_API int upd_restorer_create(const upd_keys* keys, int form, uint32_t max_body_length,
                                upd_restorer** restorer);
/* Ends a restorer; for one made on caller memory the caller then releases the memory. NULL is
 * allowed. */
UPD_API void upd_restorer_free(upd_restorer* restorer);
/* Makes the restorer ready for the next file, with the same keys, form and limit: UPD_OK, or
 * UPD_ERROR_ARGUMENT for NULL. */
UPD_API int upd_restorer_reset(upd_restorer* restorer);

/* Takes bytes from `in` and writes restored body bytes to `out` (not overlapping `in`).
 * `*in_used` and `*out_size` get the counts taken and written. All of `in` is taken when
 * out_capacity >= in_size + 2 (two bytes held back as a possible extended mark may turn out to
 * be body bytes); with less room the call stops when `out` is full and the caller feeds the
 * rest again. A restorer of upd_restorer_create or upd_restorer_init takes the bytes behind the
 * body and ignores them, and returns UPD_OK where nothing could be done; for one of the 1.1
 * functions see upd_restorer_create_v. Returns UPD_OK; UPD_ERROR_FORM or UPD_ERROR_TOO_LARGE
 * from the header, which stay until upd_restorer_reset; UPD_ERROR_STATE after upd_restorer_finish
 * gave its verdict, or for input after upd_restorer_end; UPD_ERROR_ARGUMENT. */
UPD_API int upd_restorer_update(upd_restorer* restorer, const void* in, size_t in_size,
                                size_t* in_used, void* out, size_t out_capacity, size_t* out_size);

/* After the last piece, whether the content given out is the content that was wrapped: UPD_OK,
 * UPD_ERROR_TRUNCATED or UPD_ERROR_CHECKSUM, or the restorer's UPD_ERROR_FORM or
 * UPD_ERROR_TOO_LARGE. The input has ended then: a form still undecided is basic, as for
 * upd_verify. UPD_ERROR_OUTPUT_SIZE while restored bytes have not yet been given out (the byte
 * a basic header held back as a possible mark, or bytes a full `out` left): upd_restorer_end
 * gives them, then this call gives the verdict. UPD_ERROR_ARGUMENT. `info` (may be NULL) gets the
 * header's fields. */
UPD_API int upd_restorer_finish(upd_restorer* restorer, upd_info* info);

/* The header's fields as soon as the header is complete: UPD_OK, or UPD_ERROR_TRUNCATED before
 * then; the restorer's error (UPD_ERROR_FORM, UPD_ERROR_TOO_LARGE) once it has one;
 * UPD_ERROR_ARGUMENT. */
UPD_API int upd_restorer_header(const upd_restorer* restorer, upd_info* info);

/* Streaming wrap. A wrapper takes the plain content in pieces and gives back the scrambled body;
 * at the end it gives the header, which the caller places before the body. Memory as for the
 * restorer. */
typedef struct upd_wrapper upd_wrapper;

UPD_API size_t upd_wrapper_size(void);
/* UPD_OK, UPD_ERROR_KEYS or UPD_ERROR_ARGUMENT; upd_wrapper_create also UPD_ERROR_MEMORY. */
UPD_API int upd_wrapper_init(void* memory, size_t memory_size, const upd_keys* keys, int form,
                             int16_t param1, int16_t param2, upd_wrapper** wrapper);
UPD_API int upd_wrapper_create(const upd_keys* keys, int form, int16_t param1, int16_t param2,
                               upd_wrapper** wrapper);
UPD_API void upd_wrapper_free(upd_wrapper* wrapper);
/* Makes the wrapper ready for the next file, with the same keys, form and numbers: UPD_OK, or
 * UPD_ERROR_ARGUMENT for NULL. */
UPD_API int upd_wrapper_reset(upd_wrapper* wrapper);

/* Scrambles `in` into `out`, which needs room for in_size bytes and may be `in` itself (but must
 * not overlap it otherwise). Returns UPD_OK; UPD_ERROR_TOO_LARGE when the body would exceed
 * UPD_MAX_BODY_LENGTH, UPD_ERROR_OUTPUT_SIZE, UPD_ERROR_STATE after upd_wrapper_finish, or
 * UPD_ERROR_ARGUMENT, and nothing is taken then. */
UPD_API int upd_wrapper_update(upd_wrapper* wrapper, const void* in, size_t in_size, void* out,
                               size_t out_capacity);

/* Ends the body and writes the header (6 or 91 bytes, `*header_size`) into `header`. Further
 * updates fail with UPD_ERROR_STATE until upd_wrapper_reset. Returns UPD_OK, UPD_ERROR_OUTPUT_SIZE
 * (nothing written), UPD_ERROR_STATE or UPD_ERROR_ARGUMENT. */
UPD_API int upd_wrapper_finish(upd_wrapper* wrapper, void* header, size_t header_capacity,
                               size_t* header_size);

/* ---- Added in 1.1 ---------------------------------------------------------------------------
 * Version node UPD_1.1 of the shared library; a program that calls these needs libupd 1.1. */

/* The format's checksum (docs/format.md, "The checksum") of `size` bytes, continuing `checksum`:
 * 0 for the first piece, the previous result for each next one; pieces of any size give the
 * result of one call. `data` may be NULL when `size` is 0. Runs the programs' kernels. */
UPD_API uint16_t upd_checksum(uint16_t checksum, const void* data, size_t size);

/* The same checksum of content fed in many pieces: upd_checksum reduces its result at the end of
 * every call, which costs about as much as a few hundred bytes; this state does it once, in
 * upd_checksum_value, so that many small pieces cost what one large one does. On caller memory of
 * upd_checksum_state_size() bytes aligned as malloc's result; nothing to free. */
typedef struct upd_checksum_state upd_checksum_state;

UPD_API size_t upd_checksum_state_size(void);
/* Starts a checksum on `memory` (again, to reset one): UPD_OK, or UPD_ERROR_ARGUMENT. */
UPD_API int upd_checksum_init(void* memory, size_t memory_size, upd_checksum_state** state);
/* UPD_OK, or UPD_ERROR_ARGUMENT (a NULL state, or NULL data with a size). */
UPD_API int upd_checksum_update(upd_checksum_state* state, const void* data, size_t size);
/* The checksum of everything fed since upd_checksum_init; 0 for a NULL state. */
UPD_API uint16_t upd_checksum_value(const upd_checksum_state* state);

/* Restorers and wrappers as upd_restorer_create, upd_restorer_init, upd_wrapper_create and
 * upd_wrapper_init make them, for a caller that passes `version` = UPD_VERSION_NUMBER of the
 * header it was built with: UPD_ERROR_VERSION when that header is of another major version or
 * newer (major and minor) than this library, so that a program does not run on a library older
 * than what it was written for. Otherwise the results of the 1.0 functions.
 *
 * A restorer made for version 1.1 or later tells more in upd_restorer_update:
 * - UPD_END once the body is complete and all of it given out: `*in_used` stops at the body's
 *   end, so that the bytes behind it (if any; the format ignores them) stay in `in`, from
 *   in + *in_used, for the caller; later calls return UPD_END and take nothing. Then
 *   upd_restorer_finish gives the verdict.
 * - UPD_ERROR_NO_PROGRESS, which does not stay, when nothing could be taken and nothing given
 *   though input or restored bytes wait: `out` has no room. Call again with room.
 */
UPD_API int upd_restorer_create_v(uint32_t version, const upd_keys* keys, int form,
                                  uint32_t max_body_length, upd_restorer** restorer);
UPD_API int upd_restorer_init_v(uint32_t version, void* memory, size_t memory_size,
                                const upd_keys* keys, int form, uint32_t max_body_length,
                                upd_restorer** restorer);
UPD_API int upd_wrapper_create_v(uint32_t version, const upd_keys* keys, int form, int16_t param1,
                                 int16_t param2, upd_wrapper** wrapper);
UPD_API int upd_wrapper_init_v(uint32_t version, void* memory, size_t memory_size,
                               const upd_keys* keys, int form, int16_t param1, int16_t param2,
                               upd_wrapper** wrapper);

/* The input has ended: a form still undecided is decided (the bytes are not the mark: basic, as
 * upd_verify finds), and the restored bytes not yet given out, at most 2, are written to `out`
 * (`*out_size` gets their number); `out` needs room for them, else UPD_ERROR_OUTPUT_SIZE and
 * nothing is written. One such is the last byte of a 7-byte basic file whose bytes are the mark's
 * first 7. Further input fails with UPD_ERROR_STATE; upd_restorer_finish then gives the verdict.
 * Returns UPD_OK, UPD_ERROR_OUTPUT_SIZE, the restorer's UPD_ERROR_FORM or UPD_ERROR_TOO_LARGE, or
 * UPD_ERROR_ARGUMENT. Any restorer may call it. */
UPD_API int upd_restorer_end(upd_restorer* restorer, void* out, size_t out_capacity,
                             size_t* out_size);

/* A copy of `source` with all its state, to go on from the same point in two ways (as zlib's
 * inflateCopy). On `memory` (upd_restorer_size() or upd_wrapper_size() bytes, aligned as malloc's
 * result), or allocated when `memory` is NULL; upd_*_free ends it. Returns UPD_OK,
 * UPD_ERROR_MEMORY or UPD_ERROR_ARGUMENT. */
UPD_API int upd_restorer_copy(const upd_restorer* source, void* memory, size_t memory_size,
                              upd_restorer** copy);
UPD_API int upd_wrapper_copy(const upd_wrapper* source, void* memory, size_t memory_size,
                             upd_wrapper** copy);

/* Key files. A key file is text, one "NAME = HEX" a line for key_a (8 bytes), key_b
 * (7), xkey_1 (7), xkey_2 (6) and xtag (7): hexadecimal digit pairs of exactly that length with
 * no zero byte, each name at most once; blank lines and lines starting with '#' are skipped, a
 * '#' after a value starts a comment, lines may end in CR LF. It is the file the programs' --keys
 * reads. */
typedef struct upd_keys_error {
  uint32_t size;   /* set to sizeof(upd_keys_error) */
  uint32_t line;   /* the line at fault, from 1; 0 after success */
  char reason[96]; /* why, NUL-terminated: "key_b needs 7 bytes (14 hex digits), not 6" */
} upd_keys_error;

/* Reads the `size` bytes of key-file text at `text` into `*keys`, a name left out keeping its
 * value in `base` (NULL: the built-in set). UPD_OK with the set in `*keys` (whose `size` is kept);
 * UPD_ERROR_KEYS when the text is wrong (or `base` is), `*keys` unchanged and `*error` (may be
 * NULL) saying where and why; UPD_ERROR_ARGUMENT when `keys` or `error` has too small a `size`. */
UPD_API int upd_keys_parse(const void* text, size_t size, const upd_keys* base, upd_keys* keys,
                           upd_keys_error* error);

/* ---- End of the 1.1 additions ---- */

#ifdef __cplusplus
}
#endif

#endif /* UPD_UPD_H */
