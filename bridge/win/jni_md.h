/* Machine-dependent JNI types and linkage for Windows (x64 and x86), used with
 * a JDK's platform-neutral jni.h when the Windows build is cross-compiled. */
#ifndef FIFOLYNX_WIN_JNI_MD_H
#define FIFOLYNX_WIN_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint; /* 32 bits on Windows (LLP64) */
typedef long long jlong;
typedef signed char jbyte;

#endif
