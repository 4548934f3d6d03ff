// Jarvolt.exe: a GUI-subsystem program without a window. Its arguments are ignored.
#include "launcher.hpp"

#include <cstdio>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    jarvolt::directory_search archives;
    return jarvolt::run(archives, jarvolt::bindWmiService, stdout);
}
