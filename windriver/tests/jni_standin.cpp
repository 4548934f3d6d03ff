#include "jni_standin.hpp"

#include <cstdarg>
#include <cstring>
#include <stdexcept>

namespace fifolynx::win::test {

namespace {
// The sign tests come first, so the casts see no negative number; two jsize values add up to at
// most 2^32 - 2, which fits size_t. With size 4, start 2 and len 2 pass (4 > 4 is false), start 4
// and len 0 pass, and start 3 and len 2 are refused.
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
    table_.FindClass = FindClass;
    table_.GetMethodID = GetMethodID;
    // The C++ NewObject wrapper of jni.h packs its arguments into a va_list and calls this slot,
    // so plain NewObject calls arrive here.
    table_.NewObjectV = NewObjectV;
    table_.NewObjectArray = NewObjectArray;
    table_.SetObjectArrayElement = SetObjectArrayElement;
    table_.DeleteLocalRef = DeleteLocalRef;
    table_.NewStringUTF = NewStringUTF;
    table_.GetStringUTFChars = GetStringUTFChars;
    table_.ReleaseStringUTFChars = ReleaseStringUTFChars;
    table_.GetDirectBufferAddress = GetDirectBufferAddress;
    table_.SetIntArrayRegion = SetIntArrayRegion;
    env_.functions = &table_;
    env_.owner = this;
}

// The downcast holds only for the pointer that env() returns, because that JNIEnv is the base of
// an owned_env.
jni_standin& jni_standin::self(JNIEnv* env) { return *static_cast<owned_env*>(env)->owner; }

jbyteArray jni_standin::new_byte_array(std::vector<jbyte> contents) {
    auto a = std::make_unique<byte_array>();
    a->data = std::move(contents);
    // The handle is taken before the move, which leaves a empty; the array itself stays at the
    // same address.
    jbyteArray handle = a.get();
    byte_arrays_[handle] = std::move(a);
    return handle;
}

// Gives the live contents, so a change made through the reference is what the next
// GetByteArrayRegion reads.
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

// Compares the handle as a key and does not dereference it, so null or a handle of another kind
// simply yields nullptr.
jni_standin::byte_array* jni_standin::find_bytes(jarray array) {
    auto it = byte_arrays_.find(array);
    return it == byte_arrays_.end() ? nullptr : it->second.get();
}

jni_standin::long_array* jni_standin::find_longs(jarray array) {
    auto it = long_arrays_.find(array);
    return it == long_arrays_.end() ? nullptr : it->second.get();
}

// Knows byte and long arrays only; an int or object array ends in a pending exception and length
// 0.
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
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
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
    // Refused calls have returned by now; an accepted call of length zero still counts.
    ++s.set_region_calls;
}

jboolean JNICALL jni_standin::ExceptionCheck(JNIEnv* env) { return self(env).exception_ ? JNI_TRUE : JNI_FALSE; }

jbyte* JNICALL jni_standin::GetByteArrayElements(JNIEnv* env, jbyteArray array, jboolean* is_copy) {
    jni_standin& s = self(env);
    byte_array* a = s.find_bytes(array);
    if (!a || s.fail_elements) {
        // An unknown array leaves an exception pending, whereas fail_elements on a known array
        // gives null with none pending.
        s.exception_ = !a;
        return nullptr;
    }
    std::vector<jbyte> copy = a->data;
    copy.push_back(0);  // never a zero-sized buffer
    jbyte* p = copy.data();
    // Moving a vector keeps its heap buffer, so p stays valid and can serve as the key by which
    // the release finds the copy.
    s.elements_[p] = std::move(copy);
    if (is_copy) *is_copy = JNI_TRUE;
    return p;
}

// Mode 0 copies back and frees, JNI_COMMIT copies back and keeps the buffer, JNI_ABORT frees
// without copying. An unknown array or pointer is ignored and not counted.
void JNICALL jni_standin::ReleaseByteArrayElements(JNIEnv* env, jbyteArray array, jbyte* elems, jint mode) {
    jni_standin& s = self(env);
    byte_array* a = s.find_bytes(array);
    auto it = s.elements_.find(elems);
    if (!a || it == s.elements_.end()) return;
    // The length is the array's, not the buffer's, so the extra byte added when the copy was made
    // is not written back.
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
    // start moves in whole elements through pointer arithmetic, but memcpy counts bytes, hence the
    // factor on the length alone.
    if (len) std::memcpy(a->data.data() + start, buf, static_cast<size_t>(len) * sizeof(jlong));
}

jobject jni_standin::new_direct_buffer(size_t size) {
    auto o = std::make_unique<any_object>();
    // Buffers share objects_ with constructed objects, and GetDirectBufferAddress tells them apart
    // by this exact name.
    o->record.cls = "java/nio/DirectByteBuffer";
    o->bytes.assign(size, 0);
    jobject handle = o.get();
    objects_[handle] = std::move(o);
    return handle;
}

// This is the memory whose address native code receives, so resizing it would leave an address
// already handed out dangling.
std::vector<uint8_t>& jni_standin::direct(jobject buffer) {
    auto it = objects_.find(buffer);
    if (it == objects_.end()) throw std::invalid_argument("not a direct buffer of this env");
    return it->second->bytes;
}

jintArray jni_standin::new_int_array(jsize length) {
    auto a = std::make_unique<int_array>();
    a->data.assign(static_cast<size_t>(length), 0);
    jintArray handle = a.get();
    int_arrays_[handle] = std::move(a);
    return handle;
}

std::vector<jint>& jni_standin::ints(jintArray array) {
    auto it = int_arrays_.find(array);
    if (it == int_arrays_.end()) throw std::invalid_argument("not an int array of this env");
    return it->second->data;
}

jstring jni_standin::new_string(const std::string& text) {
    auto str = std::make_unique<a_string>();
    str->text = text;
    jstring handle = str.get();
    strings_[handle] = std::move(str);
    return handle;
}

// Takes a jobject so that an entry of made::objects can be passed without a cast.
std::string jni_standin::text(jobject string) {
    auto it = strings_.find(string);
    if (it == strings_.end()) throw std::invalid_argument("not a string of this env");
    return it->second->text;
}

const jni_standin::made& jni_standin::object(jobject o) {
    auto it = objects_.find(o);
    if (it == objects_.end()) throw std::invalid_argument("not an object of this env");
    return it->second->record;
}

std::vector<jobject>& jni_standin::elements(jobjectArray array) {
    auto it = object_arrays_.find(array);
    if (it == object_arrays_.end()) throw std::invalid_argument("not an object array of this env");
    return it->second->data;
}

jclass JNICALL jni_standin::FindClass(JNIEnv* env, const char* name) {
    jni_standin& s = self(env);
    // The slot is empty the first time a name is asked for, and later calls return the same
    // handle. No name is refused.
    auto& slot = s.classes_[name];
    if (!slot) {
        slot = std::make_unique<a_class>();
        slot->name = name;
    }
    return slot.get();
}

jmethodID JNICALL jni_standin::GetMethodID(JNIEnv* env, jclass cls, const char* name, const char* signature) {
    jni_standin& s = self(env);
    if (std::strcmp(name, "<init>") != 0) {
        s.exception_ = true;  // NoSuchMethodError: only constructors are made here
        return nullptr;
    }
    auto m = std::make_unique<method>();
    m->cls = static_cast<a_class*>(cls)->name;
    m->signature = signature;
    s.methods_.push_back(std::move(m));
    // The id is the address of the record; methods_ holds pointers, so ids survive its growth.
    return reinterpret_cast<jmethodID>(s.methods_.back().get());
}

// The class name comes from the method id, not from the class argument. Numbers and objects go to
// separate lists: a signature (JLa/B;I)V gives two numbers and one object, without their relative
// order.
jobject JNICALL jni_standin::NewObjectV(JNIEnv* env, jclass, jmethodID id, va_list args) {
    jni_standin& s = self(env);
    if (s.fail_new_objects) {
        s.exception_ = true;
        return nullptr;
    }
    const method& m = *reinterpret_cast<method*>(id);
    auto o = std::make_unique<any_object>();
    o->record.cls = m.cls;
    // The arguments, as the signature between its parentheses says.
    for (size_t i = 1; i < m.signature.size() && m.signature[i] != ')'; ++i) {
        switch (m.signature[i]) {
            case 'J':
                o->record.numbers.push_back(va_arg(args, jlong));
                break;
            case 'I':
            case 'Z':
                // A jboolean passed through variable arguments is promoted to int, so Z must be
                // read as int too.
                o->record.numbers.push_back(va_arg(args, int));
                break;
            case 'L':
                o->record.objects.push_back(va_arg(args, jobject));
                // Skips the class name, whose letters would otherwise be taken for types. In
                // (JLa/I;Z)V the L at 2 moves i to the semicolon at 6, and the loop goes on with Z
                // at 7.
                i = m.signature.find(';', i);
                break;
            default:
                throw std::invalid_argument("argument type not made here: " + m.signature);
        }
    }
    jobject handle = o.get();
    s.objects_[handle] = std::move(o);
    return handle;
}

jobjectArray JNICALL jni_standin::NewObjectArray(JNIEnv* env, jsize len, jclass, jobject initial) {
    jni_standin& s = self(env);
    if (len < 0 || s.fail_new_arrays) {
        s.exception_ = true;
        return nullptr;
    }
    auto a = std::make_unique<object_array>();
    a->data.assign(static_cast<size_t>(len), initial);
    jobjectArray handle = a.get();
    s.object_arrays_[handle] = std::move(a);
    return handle;
}

void JNICALL jni_standin::SetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
    jni_standin& s = self(env);
    auto it = s.object_arrays_.find(array);
    if (it == s.object_arrays_.end() || index < 0 || static_cast<size_t>(index) >= it->second->data.size()) {
        s.exception_ = true;
        return;
    }
    it->second->data[static_cast<size_t>(index)] = value;
}

// Nothing is freed, so the test can still inspect objects whose references native code has
// deleted.
void JNICALL jni_standin::DeleteLocalRef(JNIEnv*, jobject) {}

jstring JNICALL jni_standin::NewStringUTF(JNIEnv* env, const char* text) {
    return self(env).new_string(text ? text : "");
}

const char* JNICALL jni_standin::GetStringUTFChars(JNIEnv* env, jstring string, jboolean* is_copy) {
    jni_standin& s = self(env);
    auto it = s.strings_.find(string);
    if (it == s.strings_.end()) {
        s.exception_ = true;
        return nullptr;
    }
    if (is_copy) *is_copy = JNI_FALSE;
    // Points into the stored string, which is why is_copy is false and ReleaseStringUTFChars has
    // nothing to do.
    return it->second->text.c_str();
}

void JNICALL jni_standin::ReleaseStringUTFChars(JNIEnv*, jstring, const char*) {}

// Null is the only sign of failure here; no exception is set.
void* JNICALL jni_standin::GetDirectBufferAddress(JNIEnv* env, jobject buffer) {
    jni_standin& s = self(env);
    auto it = s.objects_.find(buffer);
    if (it == s.objects_.end() || it->second->record.cls != "java/nio/DirectByteBuffer") return nullptr;
    return it->second->bytes.data();
}

void JNICALL jni_standin::SetIntArrayRegion(JNIEnv* env, jintArray array, jsize start, jsize len, const jint* buf) {
    jni_standin& s = self(env);
    auto it = s.int_arrays_.find(array);
    if (it == s.int_arrays_.end() || out_of_bounds(start, len, it->second->data.size())) {
        s.exception_ = true;
        return;
    }
    if (len) std::memcpy(it->second->data.data() + start, buf, static_cast<size_t>(len) * sizeof(jint));
}

}  // namespace fifolynx::win::test
