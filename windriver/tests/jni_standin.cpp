/*
 * Imitates the JNI array functions on ordinary vectors, so that native code can run without a JVM.
 * The constructor fills the function table and ties the env to its object; each static function
 * then finds that object again through self(). Arrays live in two maps keyed by their handles and
 * stay there until the object is destroyed. Bad handles and ranges mostly set a pending-exception
 * flag instead of throwing, while the test-side accessors bytes() and longs() throw.
 */
#include "jni_standin.hpp"

#include <cstring>
#include <stdexcept>

namespace fifolynx::win::test {

namespace {
// Both values are widened before the addition, so it cannot overflow jsize: start 2147483647 with
// len 1 gives 2147483648, which is compared with size as it is. An empty range at the very end is
// allowed: start 4, len 0, size 4.
bool out_of_bounds(jsize start, jsize len, size_t size) {
    return start < 0 || len < 0 || static_cast<size_t>(start) + static_cast<size_t>(len) > size;
}
}  // namespace

jni_standin::jni_standin() {
    table_.GetArrayLength = GetArrayLength;
    table_.GetByteArrayRegion = GetByteArrayRegion;
    table_.SetByteArrayRegion = SetByteArrayRegion;
    table_.ExceptionCheck = ExceptionCheck;
    table_.GetByteArrayElements = GetByteArrayElements;
    table_.ReleaseByteArrayElements = ReleaseByteArrayElements;
    table_.NewLongArray = NewLongArray;
    table_.SetLongArrayRegion = SetLongArrayRegion;
    // The env points into this very object, so a copy would still refer to the original; the class
    // therefore forbids copying.
    env_.functions = &table_;
    env_.owner = this;
}

// The downcast is valid only for a pointer that came from env().
jni_standin& jni_standin::self(JNIEnv* env) { return *static_cast<owned_env*>(env)->owner; }

jbyteArray jni_standin::new_byte_array(std::vector<jbyte> contents) {
    auto a = std::make_unique<byte_array>();
    a->data = std::move(contents);
    // The handle is the address of the array object. It is taken before the move, and moving the
    // unique_ptr leaves the object where it is.
    jbyteArray handle = a.get();
    byte_arrays_[handle] = std::move(a);
    return handle;
}

std::vector<jbyte>& jni_standin::bytes(jbyteArray array) {
    byte_array* a = find_bytes(array);
    if (!a) throw std::invalid_argument("not a byte array of this env");
    return a->data;
}

std::vector<jlong>& jni_standin::longs(jlongArray array) {
    long_array* a = find_longs(array);
    if (!a) throw std::invalid_argument("not a long array of this env");
    return a->data;
}

// Compares the handle by address and does not dereference it, so a null or foreign handle simply
// gives null.
jni_standin::byte_array* jni_standin::find_bytes(jarray array) {
    auto it = byte_arrays_.find(array);
    return it == byte_arrays_.end() ? nullptr : it->second.get();
}

jni_standin::long_array* jni_standin::find_longs(jarray array) {
    auto it = long_arrays_.find(array);
    return it == long_arrays_.end() ? nullptr : it->second.get();
}

jsize JNICALL jni_standin::GetArrayLength(JNIEnv* env, jarray array) {
    jni_standin& s = self(env);
    if (byte_array* b = s.find_bytes(array)) return static_cast<jsize>(b->data.size());
    if (long_array* l = s.find_longs(array)) return static_cast<jsize>(l->data.size());
    s.exception_ = true;
    return 0;
}

void JNICALL jni_standin::GetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, jbyte* buf) {
    jni_standin& s = self(env);
    byte_array* a = s.find_bytes(array);
    if (!a || out_of_bounds(start, len, a->data.size())) {
        s.exception_ = true;  // ArrayIndexOutOfBoundsException
        return;
    }
    if (len) std::memcpy(buf, a->data.data() + start, static_cast<size_t>(len));
}

void JNICALL jni_standin::SetByteArrayRegion(JNIEnv* env, jbyteArray array, jsize start, jsize len, const jbyte* buf) {
    jni_standin& s = self(env);
    byte_array* a = s.find_bytes(array);
    if (!a || out_of_bounds(start, len, a->data.size())) {
        s.exception_ = true;
        return;
    }
    if (len) std::memcpy(a->data.data() + start, buf, static_cast<size_t>(len));
    // Counts only calls that passed the bounds check, including those with len 0.
    ++s.set_region_calls;
}

jboolean JNICALL jni_standin::ExceptionCheck(JNIEnv* env) { return self(env).exception_ ? JNI_TRUE : JNI_FALSE; }

jbyte* JNICALL jni_standin::GetByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* is_copy) {
    jni_standin& s = self(env);
    byte_array* a = s.find_bytes(array);
    if (!a || s.fail_elements) {
        // An unknown array leaves an exception pending; a failure forced by fail_elements returns
        // null without one.
        s.exception_ = !a;
        return nullptr;
    }
    std::vector<jbyte> copy = a->data;
    copy.push_back(0);  // never a zero-sized buffer
    jbyte* p = copy.data();
    // Moving the vector hands over its buffer, so p stays valid both as the map key and as the
    // caller's pointer.
    s.elements_[p] = std::move(copy);
    if (is_copy) *is_copy = JNI_TRUE;
    return p;
}

void JNICALL jni_standin::ReleaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elems, jint mode) {
    jni_standin& s = self(env);
    byte_array* a = s.find_bytes(array);
    auto it = s.elements_.find(elems);
    if (!a || it == s.elements_.end()) return;
    // Mode 0 copies back and frees, JNI_COMMIT copies back and keeps the buffer, JNI_ABORT frees
    // without copying. The size comes from the array, so the extra byte is not written back.
    if (mode != JNI_ABORT) std::memcpy(a->data.data(), elems, a->data.size());
    if (mode != JNI_COMMIT) s.elements_.erase(it);
    ++s.released_elements;
}

jlongArray JNICALL jni_standin::NewLongArray(JNIEnv* env, jsize len) {
    jni_standin& s = self(env);
    if (s.fail_new_arrays || len < 0) {
        s.exception_ = true;  // OutOfMemoryError / NegativeArraySizeException
        return nullptr;
    }
    auto a = std::make_unique<long_array>();
    a->data.assign(static_cast<size_t>(len), 0);
    jlongArray handle = a.get();
    s.long_arrays_[handle] = std::move(a);
    return handle;
}

void JNICALL jni_standin::SetLongArrayRegion(JNIEnv* env, jlongArray array, jsize start, jsize len, const jlong* buf) {
    jni_standin& s = self(env);
    long_array* a = s.find_longs(array);
    if (!a || out_of_bounds(start, len, a->data.size())) {
        s.exception_ = true;
        return;
    }
    if (len) std::memcpy(a->data.data() + start, buf, static_cast<size_t>(len) * sizeof(jlong));
}

}  // namespace fifolynx::win::test
