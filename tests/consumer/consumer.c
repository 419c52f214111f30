/* A C99 program built against an installed libupd: wrap, inspect, verify, restore, stream. */
#include <stdio.h>
#include <string.h>
#include <upd/upd.h>

static int fails = 0;

/* A failed check is printed and counted but stops nothing, so the checks after it still run; main
   turns the count into exit status 1. */
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "consumer: %s\n", what);
    ++fails;
  }
}

int main(void) {
  const char plain[] = "abc";
  /* The array has room for the larger header and three bytes, 91 + 3 = 94, so it can hold the
     9-byte basic file first and the extended one later. */
  unsigned char file[UPD_EXTENDED_HEADER_SIZE + 3], back[3], header[UPD_MAX_HEADER_SIZE];
  size_t n = 0, used = 0, hs = 0;
  upd_info info;
  upd_restorer* r = NULL;
  upd_wrapper* w = NULL;

  check(upd_version_number() == UPD_VERSION_NUMBER, "version of the header and the library");
  check(strcmp(upd_version_string(), UPD_VERSION_STRING) == 0, "version string");
  check(upd_wrap(NULL, UPD_FORM_BASIC, 0, 0, plain, 3, file, sizeof file, &n) == UPD_OK, "wrap");
  /* Six header bytes and three of body make 9. The length 3 comes first, and the checksum 0x1EE4
     lies at bytes 4 and 5, low byte first: E4, then 1E. */
  check(n == 9 && file[0] == 3 && file[4] == 0xE4 && file[5] == 0x1E, "basic header of abc");
  memset(&info, 0, sizeof info);
  /* The caller states the struct's size before the call; the library refuses one that is too
     small. */
  info.size = sizeof info;
  check(upd_inspect(NULL, UPD_FORM_UNKNOWN, file, n, &info) == UPD_OK, "inspect");
  check(info.form == UPD_FORM_BASIC && info.body_length == 3 && info.checksum == 0x1EE4, "info");
  check(upd_verify(NULL, UPD_FORM_BASIC, file, n, NULL) == UPD_OK, "verify");
  check(upd_restore(NULL, UPD_FORM_BASIC, file, n, back, sizeof back, &n, NULL) == UPD_OK &&
            n == 3 && memcmp(back, plain, 3) == 0,
        "restore");

  check(upd_wrapper_create(NULL, UPD_FORM_EXTENDED, 12, -1, &w) == UPD_OK, "wrapper");
  /* The header holds the body's length and checksum, which are known only at finish, so the body
     goes behind the room kept for the header. */
  check(upd_wrapper_update(w, plain, 3, file + UPD_EXTENDED_HEADER_SIZE, 3) == UPD_OK, "update");
  check(upd_wrapper_finish(w, header, sizeof header, &hs) == UPD_OK && hs == 91, "finish");
  memcpy(file, header, hs);
  upd_wrapper_free(w);
  check(upd_restorer_create(NULL, UPD_FORM_UNKNOWN, 0, &r) == UPD_OK, "restorer");
  check(upd_restorer_update(r, file, sizeof file, &used, back, sizeof back + 2, &n) == UPD_OK &&
            used == sizeof file && n == 3 && memcmp(back, plain, 3) == 0,
        "streamed restore");
  check(upd_restorer_finish(r, &info) == UPD_OK && info.param1 == 12 && info.param2 == -1,
        "streamed verdict");
  upd_restorer_free(r);
  check(strcmp(upd_strerror(UPD_ERROR_CHECKSUM), upd_strerror(UPD_OK)) != 0, "strerror");

  /* 1.1: the checksum, and a restorer that says where the body ends. */
  check(upd_checksum(upd_checksum(0, "1234", 4), "56789", 5) == 0xBEEF, "checksum");
  check(upd_restorer_create_v(UPD_VERSION_NUMBER, NULL, UPD_FORM_UNKNOWN, 0, &r) == UPD_OK,
        "restorer of 1.1");
  /* For the same bytes the restorer made above by upd_restorer_create returned UPD_OK; one made
     for 1.1 reports the body's end with UPD_END. */
  check(upd_restorer_update(r, file, sizeof file, &used, back, sizeof back, &n) == UPD_END &&
            used == sizeof file && n == 3,
        "end of the body");
  check(upd_restorer_finish(r, NULL) == UPD_OK, "verdict of 1.1");
  upd_restorer_free(r);
  /* Adding 100 raises the minor version by one, which the library refuses. */
  check(upd_restorer_create_v(UPD_VERSION_NUMBER + 100, NULL, 0, 0, &r) == UPD_ERROR_VERSION,
        "a newer header refused");
  if (fails == 0) printf("consumer: ok\n");
  return fails == 0 ? 0 : 1;
}
