/* ft_check none | loopback: the FT_* functions of the libfifolynx it runs
 * with (built for another architecture, run under qemu-user).
 *   none      no device attached: the library loads and answers, the list is
 *             empty, and the error paths return their statuses;
 *   loopback  an FT601 that loops OUT channel 0 back (fifolynx-emulate's
 *             default): open it by location, write 64 KiB to pipe 0x02,
 *             read them back from pipe 0x82, compare, close, and write on
 *             the closed handle.
 * Prints one line per check and "ft_check: ok" at the end; exit 1 on the first
 * failure. */
#include <d3er_api.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

static void expect(int ok, const char* what, unsigned got) {
    printf("%s %s (%u)\n", ok ? "ok  " : "FAIL", what, got);
    if (!ok) failures++;
}

static int none(void) {
    uint32_t count = 99;
    FT_STATUS s = FT_CreateDeviceInfoList(&count);
    expect(s == FT_OK && count == 0, "FT_CreateDeviceInfoList lists no device", count);
    FT_HANDLE h = NULL;
    s = FT_Create((void*)(uintptr_t)0x0102, FT_OPEN_BY_LOCATION, &h);
    expect(s == FT_DEVICE_NOT_FOUND && h == NULL, "FT_Create of an absent location: FT_DEVICE_NOT_FOUND", s);
    uint8_t byte = 0;
    uint32_t n = 7;
    s = FT_WritePipe(NULL, 0x02, &byte, 1, &n, 0);
    expect(s == FT_INVALID_HANDLE, "FT_WritePipe on a null handle: FT_INVALID_HANDLE", s);
    s = FT_ReadPipe(NULL, 0x82, &byte, 1, &n, 0);
    expect(s == FT_INVALID_HANDLE, "FT_ReadPipe on a null handle: FT_INVALID_HANDLE", s);
    s = FT_Close(NULL);
    expect(s == FT_DEVICE_NOT_FOUND, "FT_Close of a null handle: FT_DEVICE_NOT_FOUND", s);
    s = FT_CreateDeviceInfoList(NULL);
    expect(s == FT_INVALID_PARAMETER, "FT_CreateDeviceInfoList(NULL): FT_INVALID_PARAMETER", s);
    return 0;
}

static int loopback(void) {
    uint32_t count = 0;
    FT_STATUS s = FT_CreateDeviceInfoList(&count);
    expect(s == FT_OK && count == 1, "FT_CreateDeviceInfoList lists the emulated FT601", count);
    if (count != 1) return 1;
    FT_DEVICE_INFO info;
    uint32_t listed = 0;
    s = FT_GetDeviceInfoListEx(&info, 1, &listed);
    expect(s == FT_OK && info.id == 0x0403601Fu, "FT_GetDeviceInfoListEx: id 0403:601f", info.id);
    FT_HANDLE h = NULL;
    s = FT_Create((void*)(uintptr_t)info.loc_id, FT_OPEN_BY_LOCATION, &h);
    expect(s == FT_OK && h != NULL, "FT_Create by location", s);
    if (s != FT_OK) return 1;
    enum { size = 65536 };
    static uint8_t out[size], in[size];
    for (unsigned i = 0; i < size; ++i) out[i] = (uint8_t)(i * 7 + (i >> 8));
    uint32_t n = 0;
    s = FT_WritePipe(h, 0x02, out, size, &n, 0);
    expect(s == FT_OK && n == size, "FT_WritePipe 0x02, 65536 bytes", n);
    uint32_t got = 0;
    for (int tries = 0; got < size && tries < 64; ++tries) {
        n = 0;
        s = FT_ReadPipe(h, 0x82, in + got, size - got, &n, 5000);
        got += n;
        if (s != FT_OK && s != FT_TIMEOUT) break;
    }
    expect(got == size && memcmp(in, out, size) == 0, "FT_ReadPipe 0x82 gives the same 65536 bytes back", got);
    uint16_t vid = 0, pid = 0;
    s = FT_GetVIDPID(h, &vid, &pid);
    expect(s == FT_OK && vid == 0x0403 && pid == 0x601F, "FT_GetVIDPID 0403:601f", pid);
    s = FT_Close(h);
    expect(s == FT_OK, "FT_Close", s);
    n = 7;
    s = FT_WritePipe(h, 0x02, out, 16, &n, 0);
    expect(s == FT_INVALID_HANDLE, "FT_WritePipe on the closed handle: FT_INVALID_HANDLE", s);
    return 0;
}

int main(int argc, char** argv) {
    uint32_t version = 0;
    FT_STATUS s = FT_GetLibraryVersion(&version);
    expect(s == FT_OK && version != 0, "FT_GetLibraryVersion", version);
    if (argc == 2 && strcmp(argv[1], "none") == 0) {
        none();
    } else if (argc == 2 && strcmp(argv[1], "loopback") == 0) {
        loopback();
    } else {
        fprintf(stderr, "usage: ft_check none|loopback\n");
        return 2;
    }
    if (failures) return 1;
    puts("ft_check: ok");
    return 0;
}
