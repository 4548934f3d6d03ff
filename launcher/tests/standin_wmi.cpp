/*
 * Serves a fixed device list through the COM interfaces that the launcher's query uses. The
 * service answers ExecQuery with a collection, the collection hands out an enumerator, and the
 * enumerator creates one object per device, whose properties are read by name. The record passed
 * to make_service is shared by these objects: it counts the live ones and collects invoke flags
 * and query texts. It is held by reference and must outlive them.
 */
#include "standin_wmi.hpp"

#include <atomic>
#include <memory>
#include <sstream>
#include <utility>

namespace standin {

namespace {

// Positive, so they cannot collide with the reserved ids DISPID_UNKNOWN and DISPID_NEWENUM, which
// are negative.
constexpr DISPID id_exec_query = 1;
constexpr DISPID id_pnp_device_id = 2;
constexpr DISPID id_name = 3;

// The first call measures, the second converts. With an explicit length no terminator is written,
// but SysAllocStringLen adds one. Empty text gives an empty BSTR, and the receiver frees the
// result.
BSTR to_bstr(const std::string& s) {
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (b != nullptr && n > 0) MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), b, n);
    return b;
}

// Common IUnknown and IDispatch plumbing; COM objects keep their own count.
template <class Interface>
class object : public Interface {
  public:
    // Paired with the destructor, so live_objects returns to its earlier value once all references
    // are released.
    explicit object(record& rec) : rec_(rec) { ++rec_.live_objects; }
    virtual ~object() { --rec_.live_objects; }
    object(const object&) = delete;
    object& operator=(const object&) = delete;

    // Answers only for IUnknown and the one interface the object implements. Success adds a
    // reference that the caller must release; failure clears the output.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == __uuidof(Interface)) {
            *out = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is copied first because the member no longer exists after the delete.
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

  protected:
    record& rec_;

  private:
    // Starts at one: the creator already owns a reference, so new objects are handed out without
    // AddRef.
    std::atomic<ULONG> refs_{1};
};

class dispatch : public object<IDispatch> {
  public:
    using object::object;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        if (n != nullptr) *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Resolves one name per call through lookup; the id found is what Invoke later passes to call.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (count != 1) return E_INVALIDARG;
        DISPID id = lookup(names[0]);
        ids[0] = id;
        return id == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* ex, UINT*) override {
        // Recorded before the check, so refused calls appear too.
        rec_.invoke_flags.push_back(flags);
        // One matching flag is enough, since automation callers may combine property get with
        // method. Property writes are refused.
        if ((flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) == 0) return DISP_E_MEMBERNOTFOUND;
        return call(id, params, result, ex);
    }

  protected:
    virtual DISPID lookup(const wchar_t* name) = 0;
    virtual HRESULT call(DISPID id, DISPPARAMS* params, VARIANT* result, EXCEPINFO* ex) = 0;
};

class device_object final : public dispatch {
  public:
    device_object(record& rec, device d) : dispatch(rec), d_(std::move(d)) {}

  protected:
    DISPID lookup(const wchar_t* name) override {
        // WMI matches property names without regard to case.
        if (_wcsicmp(name, L"PnPDeviceID") == 0) return id_pnp_device_id;
        if (_wcsicmp(name, L"Name") == 0) return id_name;
        return DISPID_UNKNOWN;
    }
    HRESULT call(DISPID id, DISPPARAMS*, VARIANT* result, EXCEPINFO* ex) override {
        const std::optional<std::string>& value = id == id_pnp_device_id ? d_.id : d_.name;
        if (id != id_pnp_device_id && id != id_name) return DISP_E_MEMBERNOTFOUND;
        // A missing value stands for a property that fails to read. The description goes to the
        // caller through the exception record, and the caller frees it.
        if (!value) {
            if (ex != nullptr) {
                *ex = EXCEPINFO{};
                ex->bstrDescription = SysAllocString(L"The property could not be read");
                ex->scode = E_FAIL;
            }
            return DISP_E_EXCEPTION;
        }
        if (result == nullptr) return E_POINTER;
        result->vt = VT_BSTR;
        result->bstrVal = to_bstr(*value);
        return S_OK;
    }

  private:
    device d_;
};

class device_enum final : public object<IEnumVARIANT> {
  public:
    device_enum(record& rec, std::shared_ptr<const std::vector<device>> devices)
        : object(rec), devices_(std::move(devices)) {}
    // S_FALSE means fewer items than asked for. Asking for one item after the last gives zero
    // items and S_FALSE, which ends the loop in discoverPorts. Each item is a new object whose
    // first reference goes to the caller.
    HRESULT STDMETHODCALLTYPE Next(ULONG count, VARIANT* items, ULONG* fetched) override {
        ULONG n = 0;
        while (n < count && next_ < devices_->size()) {
            VariantInit(&items[n]);
            items[n].vt = VT_DISPATCH;
            items[n].pdispVal = new device_object(rec_, (*devices_)[next_++]);
            ++n;
        }
        if (fetched != nullptr) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        // The position may pass the end; Next then delivers nothing.
        next_ += count;
        return next_ <= devices_->size() ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT**) override { return E_NOTIMPL; }

  private:
    std::shared_ptr<const std::vector<device>> devices_;
    std::size_t next_ = 0;
};

class collection_object final : public dispatch {
  public:
    collection_object(record& rec, std::shared_ptr<const std::vector<device>> devices, options opt)
        : dispatch(rec), devices_(std::move(devices)), opt_(opt) {}

  protected:
    // The collection has no named members; its enumerator is requested through the reserved id
    // instead.
    DISPID lookup(const wchar_t*) override { return DISPID_UNKNOWN; }
    HRESULT call(DISPID id, DISPPARAMS*, VARIANT* result, EXCEPINFO*) override {
        // With collection_enumerable off, the query still succeeds but enumeration cannot begin, a
        // failure for which discoverPorts returns no ports.
        if (id != DISPID_NEWENUM || !opt_.collection_enumerable) return DISP_E_MEMBERNOTFOUND;
        if (result == nullptr) return E_POINTER;
        result->vt = VT_UNKNOWN;
        result->punkVal = new device_enum(rec_, devices_);
        return S_OK;
    }

  private:
    std::shared_ptr<const std::vector<device>> devices_;
    options opt_;
};

class service_object final : public dispatch {
  public:
    // The list is shared, not copied, with collections and enumerators, so these keep working
    // after the service is released.
    service_object(record& rec, std::vector<device> devices, options opt)
        : dispatch(rec), devices_(std::make_shared<const std::vector<device>>(std::move(devices))), opt_(opt) {}

  protected:
    DISPID lookup(const wchar_t* name) override {
        return _wcsicmp(name, L"ExecQuery") == 0 ? id_exec_query : DISPID_UNKNOWN;
    }
    HRESULT call(DISPID id, DISPPARAMS* params, VARIANT* result, EXCEPINFO*) override {
        if (id != id_exec_query) return DISP_E_MEMBERNOTFOUND;
        if (params == nullptr || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        if (params->rgvarg[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
        // Reached only for a call with a single string argument, so malformed calls leave no query
        // behind.
        rec_.queries.emplace_back(params->rgvarg[0].bstrVal, SysStringLen(params->rgvarg[0].bstrVal));
        if (result == nullptr) return E_POINTER;
        result->vt = VT_DISPATCH;
        result->pdispVal = new collection_object(rec_, devices_, opt_);
        return S_OK;
    }

  private:
    std::shared_ptr<const std::vector<device>> devices_;
    options opt_;
};

}  // namespace

// The caller receives the only reference; releasing it frees the service.
IDispatch* make_service(std::vector<device> devices, record& rec, options opt) {
    return new service_object(rec, std::move(devices), opt);
}

std::vector<device> parse_devices(const std::string& text) {
    std::vector<device> out;
    std::istringstream in(text);
    std::string line;
    // Drops the "\r" left by Windows line ends. The exact text <unreadable> gives no value,
    // whereas an empty field stays a readable empty string.
    auto field = [](std::string s) -> std::optional<std::string> {
        if (!s.empty() && s.back() == '\r') s.pop_back();
        if (s == "<unreadable>") return std::nullopt;
        return s;
    };
    while (std::getline(in, line)) {
        if (line.empty() || line == "\r") continue;
        const std::size_t tab = line.find('\t');
        device d;
        // Only the first tab separates. Without one, the whole line is the id and the name is
        // empty, so the device reads without error but announces no port.
        d.id = field(line.substr(0, tab));
        d.name = field(tab == std::string::npos ? std::string() : line.substr(tab + 1));
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace standin
