// Stands in for jre\bin\javaw.exe: records the command line it was started
// with, then the arguments as the C runtime splits them (the rules the Java
// launcher follows too), one per line, in javaw.txt of the current directory.
// The record appears at once (written aside, then renamed) so that a waiting
// test never reads half of it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    std::FILE* f = std::fopen("javaw.part", "wb");
    if (f == nullptr) return 1;
    std::fprintf(f, "%s\n", GetCommandLineA());
    for (int i = 1; i < __argc; ++i) std::fprintf(f, "%s\n", __argv[i]);
    if (std::fclose(f) != 0) return 1;
    return MoveFileExA("javaw.part", "javaw.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
