/*
 * Makes late-bound calls on COM Automation objects from a member text and variadic arguments, and
 * hands results back as plain C types. dhGetValue goes through get_value to call_member, which
 * parses the member, packs the arguments into VARIANTs, looks up the DISPID and invokes it;
 * store_result then converts the returned VARIANT. dhEnumBegin takes the same path to reach a
 * collection and asks it for its enumerator, from which dhEnumNextObject draws one item per call.
 * The string mode, error reporting and sink are process-wide settings shared by these calls, and
 * COM must be initialised on the calling thread before objects are created.
 */
#include "disphelper.hpp"

#include <atomic>
#include <cstdarg>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Kit settings: written by dhInitializeImp/dhToggleExceptions/dhSetErrorSink,
// read by every call. The kit serves one thread, but the flags are atomic so
// that a stray call from another thread reads a whole value.
std::atomic<bool> unicode_mode{false};
std::atomic<bool> report_errors{false};
// Set only when CoInitializeEx succeeded here, so that dhUninitialize doesn't undo an
// initialisation the kit never made.
std::atomic<bool> com_initialised{false};
std::atomic<dh_error_sink> error_sink{nullptr};

// Owns the VARIANTs of one call's argument list.
class variant_list {
  public:
    variant_list() = default;
    variant_list(const variant_list&) = delete;
    variant_list& operator=(const variant_list&) = delete;
    ~variant_list() {
        // Frees the strings and releases the object references that take_arguments stored, also
        // when it stopped halfway through the list.
        for (auto& v : items_) VariantClear(&v);
    }
    // The reference is good only until the next add(), which may move the vector's storage. The
    // move copies VARIANTs bit by bit and clears nothing, so ownership stays with the one live
    // element.
    VARIANT& add() {
        items_.emplace_back();
        VariantInit(&items_.back());
        return items_.back();
    }
    // IDispatch::Invoke takes the arguments last to first.
    std::vector<VARIANT> reversed() const { return {items_.rbegin(), items_.rend()}; }

  private:
    std::vector<VARIANT> items_;
};

// Owns one result VARIANT and clears it on every return path. Whatever must outlive the holder has
// to be copied or given its own reference first.
struct variant_holder {
    VARIANT v;
    variant_holder() { VariantInit(&v); }
    variant_holder(const variant_holder&) = delete;
    variant_holder& operator=(const variant_holder&) = delete;
    ~variant_holder() { VariantClear(&v); }
};

std::wstring hresult_text(HRESULT hr) {
    wchar_t* buf = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // hence the cast. The system allocates the text, which LocalFree must release.
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text;
    if (n != 0 && buf != nullptr) {
        text.assign(buf, n);
        while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    }
    if (buf != nullptr) LocalFree(buf);
    if (text.empty()) text = L"Unknown error";
    return text;
}

// Reports a failure when reporting is on; returns hr unchanged.
HRESULT report(HRESULT hr, const wchar_t* function, const wchar_t* member, const std::wstring& detail = {}) {
    if (!report_errors.load()) return hr;
    wchar_t code[16];
    std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    std::wstring text = L"Function: ";
    text += function;
    if (member != nullptr) {
        text += L"\nMember: ";
        text += member;
    }
    text += L"\nError: ";
    // The detail, when there is one, replaces the system's text, but the code is still shown. A
    // malformed member gives "Error: Invalid member text (0x80070057)".
    text += detail.empty() ? hresult_text(hr) : detail;
    text += L" (";
    text += code;
    text += L")";
    if (dh_error_sink sink = error_sink.load()) {
        // The sink runs synchronously and the text dies when report returns, so a sink that keeps
        // it must copy it.
        sink(text.c_str());
    } else {
        MessageBoxW(nullptr, text.c_str(), L"DispHelper Error", MB_ICONERROR | MB_SETFOREGROUND);
    }
    return hr;
}

BSTR wide_from_narrow(const char* s) {
    // A length of -1 makes the count include the terminator: "abc" gives n = 4. The BSTR is then
    // allocated for 3 characters, and SysAllocStringLen adds the room for the terminator that the
    // second conversion writes.
    int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n - 1));
    if (b != nullptr) MultiByteToWideChar(CP_ACP, 0, s, -1, b, n);
    return b;
}

// A narrow copy of a BSTR in a kit allocation (SysFreeString frees it).
char* narrow_from_bstr(BSTR b) {
    const int len = static_cast<int>(SysStringLen(b));
    // A zero length is kept away from WideCharToMultiByte, which rejects it. An empty or null BSTR
    // therefore yields an empty string, and a null return always means failure.
    int n = len == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, b, len, nullptr, 0, nullptr, nullptr);
    if (len != 0 && n <= 0) return nullptr;
    // The length passed to the converter excludes the terminator, so none is written.
    // SysAllocStringByteLen reserves space beyond the n bytes, which makes text[n] a valid place
    // for it.
    BSTR out = SysAllocStringByteLen(nullptr, static_cast<UINT>(n));
    if (out == nullptr) return nullptr;
    char* text = reinterpret_cast<char*>(out);
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, b, len, text, n, nullptr, nullptr);
    text[n] = '\0';
    return text;
}

// Splits ".Name(%S, %d)" into the name and the argument formats ('S', 'd', ...).
HRESULT split_member(LPCOLESTR member, std::wstring& name, std::wstring& formats) {
    if (member == nullptr) return E_INVALIDARG;
    const wchar_t* p = member;
    while (*p == L' ') ++p;
    // The leading dot is optional. ".ExecQuery(%S)" gives the name "ExecQuery" and the formats
    // "S"; ".Count" gives "Count" and no formats.
    if (*p == L'.') ++p;
    const wchar_t* start = p;
    while (*p != L'\0' && *p != L'(' && *p != L'.' && *p != L' ') ++p;
    name.assign(start, p);
    if (name.empty()) return E_INVALIDARG;
    while (*p == L' ') ++p;
    if (*p == L'\0') return S_OK;
    if (*p != L'(') return E_INVALIDARG;  // one member per call
    ++p;
    while (*p == L' ') ++p;
    while (*p != L')') {
        // wcschr also finds the terminator of its search string, so a text ending in a lone '%'
        // would pass the first test. The separate check for L'\0' stops the parser from stepping
        // past the end.
        if (p[0] != L'%' || std::wcschr(L"sSdbo", p[1]) == nullptr || p[1] == L'\0') return E_INVALIDARG;
        formats += p[1];
        p += 2;
        while (*p == L' ') ++p;
        if (*p == L',') {
            ++p;
            while (*p == L' ') ++p;
            // A comma must be followed by another format, so "(%d,)" is refused, while "()" is
            // accepted as an empty list.
            if (*p == L')') return E_INVALIDARG;
        } else if (*p != L')') {
            return E_INVALIDARG;
        }
    }
    ++p;
    while (*p == L' ') ++p;
    return *p == L'\0' ? S_OK : E_INVALIDARG;
}

// Converts the variadic arguments that the formats name into VARIANTs. Runs
// only on a well-formed member, so no argument is read that wasn't passed.
HRESULT take_arguments(const std::wstring& formats, va_list* args, variant_list& out) {
    for (wchar_t f : formats) {
        VARIANT& v = out.add();
        switch (f) {
            case L'S':
                // The type is set before the allocation is tested. If it fails, the list clears a
                // VT_BSTR holding null, which is harmless.
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocString(va_arg(*args, const wchar_t*));
                if (v.bstrVal == nullptr) return E_OUTOFMEMORY;
                break;
            case L's':
                v.vt = VT_BSTR;
                v.bstrVal = unicode_mode.load() ? SysAllocString(va_arg(*args, const wchar_t*))
                                                : wide_from_narrow(va_arg(*args, const char*));
                if (v.bstrVal == nullptr) return E_OUTOFMEMORY;
                break;
            case L'd':
                v.vt = VT_I4;
                v.lVal = va_arg(*args, int);
                break;
            case L'b':
                v.vt = VT_BOOL;
                v.boolVal = va_arg(*args, BOOL) ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            case L'o':
                v.vt = VT_DISPATCH;
                v.pdispVal = va_arg(*args, IDispatch*);
                // The list's destructor releases this reference, so the caller's own count is
                // unchanged after the call. A null object is passed on as a null VT_DISPATCH.
                if (v.pdispVal != nullptr) v.pdispVal->AddRef();
                break;
            default:
                return E_INVALIDARG;
        }
    }
    return S_OK;
}

// Reads a property or calls a method; properties and methods are both asked
// for, since some Automation servers refuse a property read flagged as such alone.
HRESULT invoke(IDispatch* disp, DISPID id, variant_list& args, VARIANT* result, std::wstring& detail) {
    // These are bitwise copies that own nothing; args keeps ownership and must outlive the Invoke.
    // For "(%S, %d)" with L"a" and 5, element 0 is 5 and element 1 is "a".
    std::vector<VARIANT> ordered = args.reversed();
    DISPPARAMS params{ordered.empty() ? nullptr : ordered.data(), nullptr, static_cast<UINT>(ordered.size()), 0};
    EXCEPINFO ex{};
    UINT arg_err = 0;
    HRESULT hr = disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET | DISPATCH_METHOD, &params,
                              result, &ex, &arg_err);
    if (hr == DISP_E_EXCEPTION) {
        // A server may postpone filling in the exception details; this callback completes them, so
        // it has to run before the description and scode are read.
        if (ex.pfnDeferredFillIn != nullptr) ex.pfnDeferredFillIn(&ex);
        if (ex.bstrDescription != nullptr) detail.assign(ex.bstrDescription, SysStringLen(ex.bstrDescription));
        // The server's own code says more than the generic DISP_E_EXCEPTION, which stays only when
        // scode is zero.
        if (ex.scode != 0) hr = ex.scode;
    }
    // The caller of Invoke owns these strings. SysFreeString ignores null, so no check is needed
    // when there was no exception.
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
    return hr;
}

// Reports its own failures under the public function's name, so callers return a failed result
// without reporting it again. The member text is parsed in full before the first variadic argument
// is read.
HRESULT call_member(const wchar_t* function, IDispatch* disp, LPCOLESTR member, va_list* args, VARIANT* result) {
    if (disp == nullptr) return report(E_INVALIDARG, function, member, L"No object");
    std::wstring name;
    std::wstring formats;
    HRESULT hr = split_member(member, name, formats);
    if (FAILED(hr)) return report(hr, function, member, L"Invalid member text");
    variant_list list;
    hr = take_arguments(formats, args, list);
    if (FAILED(hr)) return report(hr, function, member, L"Invalid argument");
    DISPID id = DISPID_UNKNOWN;
    // GetIDsOfNames takes non-const strings, which is why name is a local std::wstring and its
    // mutable data() is used.
    LPOLESTR names[] = {name.data()};
    hr = disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return report(hr, function, member);
    std::wstring detail;
    hr = invoke(disp, id, list, result, detail);
    if (FAILED(hr)) return report(hr, function, member, detail);
    return S_OK;
}

HRESULT object_from(VARIANT& v, IDispatch** out) {
    if (v.vt == VT_UNKNOWN && v.punkVal != nullptr) {
        // QueryInterface hands out a new reference, so this path needs no AddRef, unlike the one
        // below.
        return v.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out));
    }
    HRESULT hr = VariantChangeType(&v, &v, 0, VT_DISPATCH);
    if (FAILED(hr)) return hr;
    if (v.pdispVal == nullptr) return E_POINTER;
    // The VARIANT's owner will release its reference when it is cleared; this one belongs to the
    // caller.
    v.pdispVal->AddRef();
    *out = v.pdispVal;
    return S_OK;
}

HRESULT store_result(LPCWSTR format, VARIANT& v, void* out) {
    // The format must be exactly '%' and one letter; "%d " or "d" is refused.
    if (format == nullptr || format[0] != L'%' || format[1] == L'\0' || format[2] != L'\0') return E_INVALIDARG;
    switch (format[1]) {
        case L'o':
            return object_from(v, static_cast<IDispatch**>(out));
        case L's':
        case L'S': {
            HRESULT hr = VariantChangeType(&v, &v, 0, VT_BSTR);
            if (FAILED(hr)) return hr;
            if (format[1] == L'S' || unicode_mode.load()) {
                // The VARIANT is cleared after this call, so the caller gets a separate BSTR.
                // Passing the length keeps embedded null characters.
                BSTR copy = SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal));
                if (copy == nullptr) return E_OUTOFMEMORY;
                *static_cast<wchar_t**>(out) = copy;
            } else {
                char* copy = narrow_from_bstr(v.bstrVal);
                if (copy == nullptr) return E_OUTOFMEMORY;
                *static_cast<char**>(out) = copy;
            }
            return S_OK;
        }
        case L'd': {
            // Converts in place, so a numeric string such as "42" is accepted too. A value that
            // doesn't fit 32 bits fails here and leaves the output untouched.
            HRESULT hr = VariantChangeType(&v, &v, 0, VT_I4);
            if (FAILED(hr)) return hr;
            *static_cast<int*>(out) = v.lVal;
            return S_OK;
        }
        case L'b': {
            HRESULT hr = VariantChangeType(&v, &v, 0, VT_BOOL);
            // VARIANT_TRUE is -1, so the comparison turns it into the usual BOOL value of 1.
            if (FAILED(hr)) return hr;
            *static_cast<BOOL*>(out) = v.boolVal != VARIANT_FALSE;
            return S_OK;
        }
        default:
            return E_INVALIDARG;
    }
}

HRESULT get_value(LPCWSTR format, void* result, IDispatch* disp, LPCOLESTR member, va_list* args) {
    if (result == nullptr) return report(E_POINTER, L"dhGetValue", member, L"No result location");
    variant_holder value;
    HRESULT hr = call_member(L"dhGetValue", disp, member, args, &value.v);
    if (FAILED(hr)) return hr;
    hr = store_result(format, value.v, result);
    if (FAILED(hr)) return report(hr, L"dhGetValue", member);
    return S_OK;
}

}  // namespace

HRESULT dhInitializeImp(BOOL bInitializeCOM, BOOL bUnicode) {
    // The string mode is set even when COM initialisation isn't requested or fails.
    unicode_mode.store(bUnicode != FALSE);
    if (!bInitializeCOM) return S_OK;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE: already initialised on this thread; it still needs its CoUninitialize.
    if (SUCCEEDED(hr)) com_initialised.store(true);
    return hr;
}

void dhUninitialize(BOOL bUninitializeCOM) {
    // The exchange clears the flag, so a second call does nothing. Call it on the thread that
    // initialised COM, since CoUninitialize acts on the calling thread.
    if (bUninitializeCOM && com_initialised.exchange(false)) CoUninitialize();
}

BOOL dhToggleExceptions(BOOL bShow) { return report_errors.exchange(bShow != FALSE) ? TRUE : FALSE; }

void dhSetErrorSink(dh_error_sink sink) { error_sink.store(sink); }

HRESULT dhGetObject(LPCWSTR szPathName, LPCWSTR szProgId, IDispatch** ppDisp) {
    // Reports show this in the place of a member; the line is left out when both names are null.
    const wchar_t* what = szPathName != nullptr ? szPathName : szProgId;
    if (ppDisp == nullptr) return report(E_POINTER, L"dhGetObject", what, L"No result location");
    IDispatch* obj = nullptr;
    HRESULT hr;
    if (szPathName != nullptr && szProgId == nullptr) {
        hr = CoGetObject(szPathName, nullptr, IID_IDispatch, reinterpret_cast<void**>(&obj));
    } else if (szPathName == nullptr && szProgId != nullptr) {
        CLSID clsid;
        hr = CLSIDFromProgID(szProgId, &clsid);
        if (SUCCEEDED(hr)) {
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&obj));
        }
    } else {
        // Exactly one of the two names must be given; both or neither is an error.
        hr = E_INVALIDARG;
    }
    if (FAILED(hr)) return report(hr, L"dhGetObject", what);
    *ppDisp = obj;
    return S_OK;
}

HRESULT dhGetValue(LPCWSTR szIdentifier, void* pResult, IDispatch* pDisp, LPCOLESTR szMember, ...) {
    va_list args;
    va_start(args, szMember);
    // The list is passed by address, so the helpers advance this one va_list, and va_end stays in
    // the function that called va_start.
    HRESULT hr = get_value(szIdentifier, pResult, pDisp, szMember, &args);
    va_end(args);
    return hr;
}

HRESULT dhEnumBegin(IEnumVARIANT** ppEnum, IDispatch* pDisp, LPCOLESTR szMember, ...) {
    if (ppEnum == nullptr) return report(E_POINTER, L"dhEnumBegin", szMember, L"No result location");
    IDispatch* collection = pDisp;
    IDispatch* owned = nullptr;
    if (szMember != nullptr) {
        va_list args;
        va_start(args, szMember);
        HRESULT hr = get_value(L"%o", &owned, pDisp, szMember, &args);
        va_end(args);
        if (FAILED(hr)) return hr;
        // The object from the member is a reference held here, released once the enumerator has
        // been requested. When szMember is null, pDisp is used directly and its count isn't
        // touched.
        collection = owned;
    }
    if (collection == nullptr) return report(E_INVALIDARG, L"dhEnumBegin", szMember, L"No object");
    variant_holder result;
    variant_list no_args;
    std::wstring detail;
    // DISPID_NEWENUM is a fixed id, so no name lookup is needed.
    HRESULT hr = invoke(collection, DISPID_NEWENUM, no_args, &result.v, detail);
    if (owned != nullptr) owned->Release();
    if (FAILED(hr)) return report(hr, L"dhEnumBegin", szMember, detail);
    IEnumVARIANT* en = nullptr;
    // IDispatch derives from IUnknown and both pointers share the VARIANT's union, so punkVal can
    // be read for either type.
    if ((result.v.vt == VT_UNKNOWN || result.v.vt == VT_DISPATCH) && result.v.punkVal != nullptr) {
        hr = result.v.punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&en));
    } else {
        hr = DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) return report(hr, L"dhEnumBegin", szMember);
    *ppEnum = en;
    return S_OK;
}

HRESULT dhEnumNextObject(IEnumVARIANT* pEnum, IDispatch** ppDisp) {
    if (pEnum == nullptr || ppDisp == nullptr) return report(E_POINTER, L"dhEnumNextObject", nullptr, L"No enumerator");
    variant_holder item;
    ULONG fetched = 0;
    HRESULT hr = pEnum->Next(1, &item.v, &fetched);
    // The end of the collection isn't reported as an error. S_FALSE passes SUCCEEDED, so a loop
    // must compare with S_OK to stop; ppDisp isn't written in this case.
    if (hr == S_FALSE || (hr == S_OK && fetched == 0)) return S_FALSE;
    if (FAILED(hr)) return report(hr, L"dhEnumNextObject", nullptr);
    // An item that can't be turned into an object, such as a plain string, is a reported failure
    // and not the end of the collection.
    hr = object_from(item.v, ppDisp);
    if (FAILED(hr)) return report(hr, L"dhEnumNextObject", nullptr);
    return S_OK;
}
