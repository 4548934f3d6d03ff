// Stand-in Automation objects that answer the launcher's WMI conversation:
// a service whose ExecQuery returns a collection of device objects with the
// PnPDeviceID and Name properties. A property given as nullopt can't be read.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <optional>
#include <string>
#include <vector>

namespace standin {

struct device {
    std::optional<std::string> id;
    std::optional<std::string> name;
};

struct options {
    bool collection_enumerable = true;  // false: the collection has no _NewEnum
};

// What the stand-ins saw; one per service. Written by the objects on the
// calling thread only (the kit and the launcher are single-threaded).
struct record {
    std::vector<std::wstring> queries;  // ExecQuery texts, in order
    std::vector<WORD> invoke_flags;     // flags of every property read and call
    long live_objects = 0;              // stand-in objects not yet released
};

// A new service object (one reference, owned by the caller) that serves the
// devices in order. The record must outlive every object made from it.
IDispatch* make_service(std::vector<device> devices, record& rec, options opt = {});

// Reads "id<TAB>name" lines; a field "<unreadable>" makes that property fail.
std::vector<device> parse_devices(const std::string& text);

}  // namespace standin
