// A minimal JNIEnv for calling the bridge's entry points without a JVM: the
// array functions the bridge uses, with the JVM's bounds checks and pending
// exceptions; every other slot of the function table is null.  Like a real
// JNIEnv it belongs to one thread: every member is owner thread only.
#pragma once

#include <jni.h>

#include <map>
#include <memory>
#include <vector>

namespace fifolynx::win::test {

class jni_standin {
  public:
    jni_standin();
    jni_standin(const jni_standin&) = delete;
    jni_standin& operator=(const jni_standin&) = delete;

    JNIEnv* env() { return &env_; }

    jbyteArray new_byte_array(std::vector<jbyte> contents);
    std::vector<jbyte>& bytes(jbyteArray array);
    std::vector<jlong>& longs(jlongArray array);

    bool exception_pending() const { return exception_; }
    void clear_exception() { exception_ = false; }
    bool fail_new_arrays = false;  // NewLongArray fails (out of memory)
    bool fail_elements = false;    // GetByteArrayElements fails
    int set_region_calls = 0;      // SetByteArrayRegion calls that copied
    int released_elements = 0;     // ReleaseByteArrayElements calls

  private:
    struct byte_array : _jbyteArray {
        std::vector<jbyte> data;
    };
    struct long_array : _jlongArray {
        std::vector<jlong> data;
    };
    static jni_standin& self(JNIEnv* env);
    byte_array* find_bytes(jarray array);
    long_array* find_longs(jarray array);

    static jsize JNICALL GetArrayLength(JNIEnv*, jarray);
    static void JNICALL GetByteArrayRegion(JNIEnv*, jbyteArray, jsize, jsize, jbyte*);
    static void JNICALL SetByteArrayRegion(JNIEnv*, jbyteArray, jsize, jsize, const jbyte*);
    static jboolean JNICALL ExceptionCheck(JNIEnv*);
    static jbyte* JNICALL GetByteArrayElements(JNIEnv*, jbyteArray, jboolean*);
    static void JNICALL ReleaseByteArrayElements(JNIEnv*, jbyteArray, jbyte*, jint);
    static jlongArray JNICALL NewLongArray(JNIEnv*, jsize);
    static void JNICALL SetLongArrayRegion(JNIEnv*, jlongArray, jsize, jsize, const jlong*);

    struct owned_env : JNIEnv {
        jni_standin* owner;
    };
    JNINativeInterface_ table_{};
    owned_env env_{};
    bool exception_ = false;
    std::map<jarray, std::unique_ptr<byte_array>> byte_arrays_;
    std::map<jarray, std::unique_ptr<long_array>> long_arrays_;
    std::map<jbyte*, std::vector<jbyte>> elements_;  // copies handed out by GetByteArrayElements
};

}  // namespace fifolynx::win::test
