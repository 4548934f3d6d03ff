// The calls on an FT_OVERLAPPED record made with another device's handle,
// one table for both device layers' suites (vezari3do/tests and
// windriver/tests): each record call at each stage of the record's
// transfer.  The suites check that every call is refused with
// FT_INVALID_PARAMETER and that the transfer goes on.
#pragma once

#include "d3er_api.h"

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace fifolynx::testing {

// Where the record's transfer is when another device's handle is used with it.
enum class stage { in_flight, completed, closed };

using record_call = std::function<FT_STATUS(FT_HANDLE, FT_OVERLAPPED*)>;

struct foreign_case {
    std::string name;
    stage when;
    record_call call;  // made with another device's handle; must not block
};

inline void PrintTo(const foreign_case& c, std::ostream* os) { *os << c.name; }

inline std::vector<foreign_case> foreign_cases() {
    const std::pair<const char*, record_call> calls[] = {
        {"cancel", FT_CancelOverlapped},
        {"poll",
         [](FT_HANDLE h, FT_OVERLAPPED* ov) {
             uint32_t moved = 0;
             return FT_GetOverlappedResult(h, ov, &moved, 0);
         }},
        {"wait",
         [](FT_HANDLE h, FT_OVERLAPPED* ov) {
             uint32_t moved = 0;
             return FT_GetOverlappedResult(h, ov, &moved, 1);
         }},
        {"bounded_wait",
         [](FT_HANDLE h, FT_OVERLAPPED* ov) {
             uint32_t moved = 0;
             return FT_GetOverlappedResultTimeout(h, ov, &moved, 30000);
         }},
        {"release", FT_ReleaseOverlapped},
    };
    const std::pair<const char*, stage> stages[] = {
        {"in_flight", stage::in_flight}, {"completed", stage::completed}, {"after_close", stage::closed}};
    std::vector<foreign_case> cases;
    for (const auto& [stage_name, when] : stages)
        for (const auto& [call_name, call] : calls)
            cases.push_back({std::string(call_name) + "_" + stage_name, when, call});
    return cases;
}

}  // namespace fifolynx::testing
