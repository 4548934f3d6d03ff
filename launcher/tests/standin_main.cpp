// Jarvolt with a stand-in device list: the launcher's own steps, with the WMI
// service replaced by stand-in objects serving the devices listed in
// devices.txt of the current directory ("id<TAB>name" per line). The kit's
// error reports go to standard error, one line each, instead of a message box.
#include "disphelper.hpp"
#include "launcher.hpp"
#include "standin_wmi.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

standin::record seen;  // main thread only

HRESULT bind_standin(IDispatch** service) {
    std::ifstream in("devices.txt", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    *service = standin::make_service(standin::parse_devices(text.str()), seen);
    return S_OK;
}

void report_to_stderr(const wchar_t* text) {
    std::fwprintf(stderr, L"kit error: ");
    for (const wchar_t* p = text; *p != L'\0'; ++p) std::fputwc(*p == L'\n' ? L'|' : *p, stderr);
    std::fputwc(L'\n', stderr);
    std::fflush(stderr);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    dhSetErrorSink(report_to_stderr);
    jarvolt::directory_search archives;
    return jarvolt::run(archives, bind_standin, stdout);
}
