"""The C declarations of libupd for cffi: upd.h without comments, macros and export marks.

tests/test_upd.py checks them against the installed header; a difference would crash, not fail.
HEADER_VERSION is the header's UPD_VERSION_STRING: the package's version is that of the header
it declares.
"""

HEADER_VERSION = "1.1.0"

CDEF = """
uint32_t upd_version_number(void);
const char* upd_version_string(void);
typedef enum upd_error {
  UPD_OK = 0,
  UPD_ERROR_ARGUMENT = 1,
  UPD_ERROR_KEYS = 2,
  UPD_ERROR_TRUNCATED = 3,
  UPD_ERROR_CHECKSUM = 4,
  UPD_ERROR_FORM = 5,
  UPD_ERROR_OUTPUT_SIZE = 6,
  UPD_ERROR_TOO_LARGE = 7,
  UPD_ERROR_STATE = 8,
  UPD_ERROR_MEMORY = 9,
  UPD_ERROR_INTERNAL = 10,
  UPD_ERROR_VERSION = 11,
  UPD_ERROR_NO_PROGRESS = 12,
  UPD_END = 13
} upd_error;
const char* upd_strerror(int code);
typedef enum upd_form { UPD_FORM_UNKNOWN = 0, UPD_FORM_BASIC = 1, UPD_FORM_EXTENDED = 2 } upd_form;
typedef struct upd_keys {
  uint32_t size;
  uint8_t key_a[8];
  uint8_t key_b[7];
  uint8_t xkey_1[7];
  uint8_t xkey_2[6];
  uint8_t xtag[7];
} upd_keys;
const upd_keys* upd_builtin_keys(void);
typedef struct upd_info {
  uint32_t size;
  int32_t form;
  uint32_t header_size;
  uint32_t body_length;
  uint16_t checksum;
  int16_t param1;
  int16_t param2;
  uint16_t reserved;
} upd_info;
int upd_inspect(const upd_keys* keys, int form, const void* data, size_t size, upd_info* info);
int upd_verify(const upd_keys* keys, int form, const void* data, size_t size, upd_info* info);
int upd_restore(const upd_keys* keys, int form, const void* data, size_t size, void* out, size_t out_capacity, size_t* out_size, upd_info* info);
size_t upd_wrap_bound(int form, size_t size);
int upd_wrap(const upd_keys* keys, int form, int16_t param1, int16_t param2, const void* data, size_t size, void* out, size_t out_capacity, size_t* out_size);
typedef struct upd_restorer upd_restorer;
size_t upd_restorer_size(void);
int upd_restorer_init(void* memory, size_t memory_size, const upd_keys* keys, int form, uint32_t max_body_length, upd_restorer** restorer);
int upd_restorer_create(const upd_keys* keys, int form, uint32_t max_body_length, upd_restorer** restorer);
void upd_restorer_free(upd_restorer* restorer);
int upd_restorer_reset(upd_restorer* restorer);
int upd_restorer_update(upd_restorer* restorer, const void* in, size_t in_size, size_t* in_used, void* out, size_t out_capacity, size_t* out_size);
int upd_restorer_finish(upd_restorer* restorer, upd_info* info);
int upd_restorer_header(const upd_restorer* restorer, upd_info* info);
typedef struct upd_wrapper upd_wrapper;
size_t upd_wrapper_size(void);
int upd_wrapper_init(void* memory, size_t memory_size, const upd_keys* keys, int form, int16_t param1, int16_t param2, upd_wrapper** wrapper);
int upd_wrapper_create(const upd_keys* keys, int form, int16_t param1, int16_t param2, upd_wrapper** wrapper);
void upd_wrapper_free(upd_wrapper* wrapper);
int upd_wrapper_reset(upd_wrapper* wrapper);
int upd_wrapper_update(upd_wrapper* wrapper, const void* in, size_t in_size, void* out, size_t out_capacity);
int upd_wrapper_finish(upd_wrapper* wrapper, void* header, size_t header_capacity, size_t* header_size);
uint16_t upd_checksum(uint16_t checksum, const void* data, size_t size);
typedef struct upd_checksum_state upd_checksum_state;
size_t upd_checksum_state_size(void);
int upd_checksum_init(void* memory, size_t memory_size, upd_checksum_state** state);
int upd_checksum_update(upd_checksum_state* state, const void* data, size_t size);
uint16_t upd_checksum_value(const upd_checksum_state* state);
int upd_restorer_create_v(uint32_t version, const upd_keys* keys, int form, uint32_t max_body_length, upd_restorer** restorer);
int upd_restorer_init_v(uint32_t version, void* memory, size_t memory_size, const upd_keys* keys, int form, uint32_t max_body_length, upd_restorer** restorer);
int upd_wrapper_create_v(uint32_t version, const upd_keys* keys, int form, int16_t param1, int16_t param2, upd_wrapper** wrapper);
int upd_wrapper_init_v(uint32_t version, void* memory, size_t memory_size, const upd_keys* keys, int form, int16_t param1, int16_t param2, upd_wrapper** wrapper);
int upd_restorer_end(upd_restorer* restorer, void* out, size_t out_capacity, size_t* out_size);
int upd_restorer_copy(const upd_restorer* source, void* memory, size_t memory_size, upd_restorer** copy);
int upd_wrapper_copy(const upd_wrapper* source, void* memory, size_t memory_size, upd_wrapper** copy);
typedef struct upd_keys_error {
  uint32_t size;
  uint32_t line;
  char reason[96];
} upd_keys_error;
int upd_keys_parse(const void* text, size_t size, const upd_keys* base, upd_keys* keys, upd_keys_error* error);
"""
