// fifolynx.dll as the JVM loads it: the nine entry points under their plain
// names, running on the real Win32 driver port (Wine has no FT60x driver, so
// SetupAPI reports no interface of its class).
#include "jni_standin.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

using namespace fifolynx::win::test;

namespace {

std::wstring dll_path;

// Holds one reference to the DLL for each test. TearDown runs even when the assertion in SetUp has
// failed, so it has to cope with a null module.
class dll_test : public ::testing::Test {
  protected:
    void SetUp() override {
        module = LoadLibraryW(dll_path.c_str());
        ASSERT_NE(module, nullptr) << "LoadLibrary failed: " << GetLastError();
    }
    void TearDown() override {
        if (module) FreeLibrary(module);
    }
    // Gives null when the name is not exported, so callers check the pointer before they call it.
    // The step through void* avoids a compiler warning about casting between unrelated function
    // types.
    template <typename Fn>
    Fn entry(const char* name) {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    HMODULE module = nullptr;
};

TEST_F(dll_test, exports_the_nine_entry_points_by_plain_name) {
    for (const char* name :
         {"Java_FTDIcom_Fifolynx_getDLLVersion", "Java_FTDIcom_Fifolynx_getAvailableDevicesNum",
          "Java_FTDIcom_Fifolynx_getAvailableDevices", "Java_FTDIcom_Fifolynx_openPort",
          "Java_FTDIcom_Fifolynx_closePort", "Java_FTDIcom_Fifolynx_getPID", "Java_FTDIcom_Fifolynx_write",
          "Java_FTDIcom_Fifolynx_read", "Java_FTDIcom_Fifolynx_available"})
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
}

TEST_F(dll_test, exports_the_streaming_and_asynchronous_functions) {
    for (const char* name : {"FT_SetStreamPipe", "FT_ClearStreamPipe", "FT_InitializeOverlapped",
                             "FT_ReleaseOverlapped", "FT_ReadPipeAsync", "FT_WritePipeAsync", "FT_GetOverlappedResult",
                             "FT_GetOverlappedResultTimeout", "FT_CancelOverlapped", "FT_AbortPipe"})
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
}

TEST_F(dll_test, imports_only_setupapi_and_the_win32_libraries) {
    // The handle of a loaded module is its base address, so the relative addresses in the PE
    // headers can be added to it directly, with no translation to file offsets.
    auto* base = reinterpret_cast<const unsigned char*>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(dir.VirtualAddress, 0u);
    std::vector<std::string> imported;
    // The descriptor array carries no length; it ends at an entry whose Name is 0.
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
        std::string name = reinterpret_cast<const char*>(base + d->Name);
        // The case of an imported name is not fixed, so it is lowered before the comparison. The
        // cast to unsigned char matters because tolower is undefined for negative values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        imported.push_back(name);
    }
    // rfind with position 0 is a starts-with test, so every api-ms-win- library passes. A compiler
    // runtime such as libstdc++-6.dll would fail here.
    for (const std::string& name : imported)
        EXPECT_TRUE(name == "kernel32.dll" || name == "setupapi.dll" || name == "msvcrt.dll" ||
                    name.rfind("api-ms-win-", 0) == 0)
            << name;
    // The loop above would also pass without setupapi.dll, so its presence needs a check of its
    // own.
    EXPECT_NE(std::find(imported.begin(), imported.end(), "setupapi.dll"), imported.end());
}

TEST_F(dll_test, runs_on_win32_setupapi_with_no_driver_installed) {
    jni_standin jni;
    auto version = entry<jint(JNICALL*)(JNIEnv*, jobject)>("Java_FTDIcom_Fifolynx_getDLLVersion");
    auto count = entry<jlong(JNICALL*)(JNIEnv*, jobject)>("Java_FTDIcom_Fifolynx_getAvailableDevicesNum");
    auto list = entry<jlongArray(JNICALL*)(JNIEnv*, jobject)>("Java_FTDIcom_Fifolynx_getAvailableDevices");
    auto open = entry<jlong(JNICALL*)(JNIEnv*, jobject, jlong)>("Java_FTDIcom_Fifolynx_openPort");
    ASSERT_TRUE(version && count && list && open);
    EXPECT_EQ(version(jni.env(), nullptr), 0x01030010);
    EXPECT_EQ(count(jni.env(), nullptr), 0);
    // No device means an array of length 0, not null. longs() throws for an array this env did not
    // create, so the next check also shows that the list came from NewLongArray.
    jlongArray ids = list(jni.env(), nullptr);
    ASSERT_NE(ids, nullptr);
    EXPECT_TRUE(jni.longs(ids).empty());
    EXPECT_EQ(open(jni.env(), nullptr, 0x20100), -2);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags from argv, so the first argument left is
    // the DLL path.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s path\\to\\fifolynx.dll\n", argv[0]);
        return 2;
    }
    const std::string narrow = argv[1];
    dll_path.assign(narrow.begin(), narrow.end());
    return RUN_ALL_TESTS();
}
