// A minimal JNIEnv for calling the bridge's entry points without a JVM: the
// array functions the bridge uses, with the JVM's bounds checks and pending
// exceptions, and for the device API's natives the objects they make (a
// class by name, constructor calls recorded with their arguments, object
// arrays, UTF strings, direct buffers, int arrays); every other slot of the
// function table is null.  Like a real
// JNIEnv it belongs to one thread: every member is owner thread only.
#pragma once

#include <jni.h>

#include <map>
#include <memory>
#include <string>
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

    // The device API's values.
    jobject new_direct_buffer(size_t size);
    std::vector<uint8_t>& direct(jobject buffer);
    jintArray new_int_array(jsize length);
    std::vector<jint>& ints(jintArray array);
    jstring new_string(const std::string& text);
    std::string text(jobject string);
    // An object made by NewObject: its class's name and the constructor's
    // arguments (J and I as jlong, Z as 0 or 1, objects as jobject).
    struct made {
        std::string cls;
        std::vector<jlong> numbers;
        std::vector<jobject> objects;
    };
    const made& object(jobject o);
    std::vector<jobject>& elements(jobjectArray array);
    bool fail_new_objects = false;  // NewObject fails (out of memory)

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

    struct any_object : _jobject {
        made record;
        std::vector<uint8_t> bytes;  // a direct buffer's memory
    };
    struct a_class : _jclass {
        std::string name;
    };
    struct a_string : _jstring {
        std::string text;
    };
    struct object_array : _jobjectArray {
        std::vector<jobject> data;
    };
    struct int_array : _jintArray {
        std::vector<jint> data;
    };
    struct method {
        std::string cls;
        std::string signature;
    };
    static jclass JNICALL FindClass(JNIEnv*, const char*);
    static jmethodID JNICALL GetMethodID(JNIEnv*, jclass, const char*, const char*);
    static jobject JNICALL NewObjectV(JNIEnv*, jclass, jmethodID, va_list);
    static jobjectArray JNICALL NewObjectArray(JNIEnv*, jsize, jclass, jobject);
    static void JNICALL SetObjectArrayElement(JNIEnv*, jobjectArray, jsize, jobject);
    static void JNICALL DeleteLocalRef(JNIEnv*, jobject);
    static jstring JNICALL NewStringUTF(JNIEnv*, const char*);
    static const char* JNICALL GetStringUTFChars(JNIEnv*, jstring, jboolean*);
    static void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring, const char*);
    static void* JNICALL GetDirectBufferAddress(JNIEnv*, jobject);
    static void JNICALL SetIntArrayRegion(JNIEnv*, jintArray, jsize, jsize, const jint*);

    std::map<jobject, std::unique_ptr<any_object>> objects_;
    std::map<std::string, std::unique_ptr<a_class>> classes_;
    std::vector<std::unique_ptr<method>> methods_;
    std::map<jobject, std::unique_ptr<a_string>> strings_;
    std::map<jobject, std::unique_ptr<object_array>> object_arrays_;
    std::map<jobject, std::unique_ptr<int_array>> int_arrays_;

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
