// Shared behaviour of every emulated device: strings, interface claims,
// endpoint queues, parking of IN requests and the faults that apply to any
// endpoint.
#include "fifolynx/emu/models.hpp"

#include <algorithm>
#include <iterator>

namespace fifolynx::emu {

namespace {

// Requests the host gave up on are dropped from the queues as they are met.
template <typename Container>
void drop_discarded(Container& requests) {
    std::erase_if(requests, [](const std::shared_ptr<transfer_request>& r) { return r->discarded(); });
}

}  // namespace

emulated_device::~emulated_device() = default;

std::optional<std::string> emulated_device::string_descriptor(uint8_t index) const {
    std::lock_guard lock(mutex_);
    if (index == 0 || unreadable_strings_.contains(index)) return std::nullopt;
    auto it = strings_.find(index);
    if (it == strings_.end()) return std::nullopt;
    return it->second;
}

// on_control() runs with mutex_ already held, so an override works directly on the shared fields
// and leaves the locking to this method.
control_result emulated_device::control(const setup_packet& setup, std::span<uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (disconnected_) return {usb_status::no_device, 0};
    // CLEAR_FEATURE(ENDPOINT_HALT) lifts a halt left by a stall.
    if (setup.request_type == 0x02 && setup.request == 0x01 && setup.value == 0) {
        // The low byte of wIndex is the endpoint address with its direction bit, such as 0x81. The
        // clear is counted even if the endpoint was not halted, and the request still goes on to
        // on_control(), which supplies the status the host sees.
        halted_.erase(static_cast<uint8_t>(setup.index & 0xff));
        ++halt_clears_[static_cast<uint8_t>(setup.index & 0xff)];
    }
    return on_control(setup, data);
}

// The checks run in order of precedence: unplugged, one-shot stall, lasting halt, unknown
// endpoint, hang or hold, and last the model's own on_submit(). Completions are collected in work
// under the lock and carried out by deliver() after it is released, because deliver() takes mutex_
// itself.
void emulated_device::submit(std::shared_ptr<transfer_request> request) {
    batch work;
    {
        std::lock_guard lock(mutex_);
        const uint8_t ep = request->endpoint();
        if (disconnected_) {
            work.emplace_back(request, usb_status::no_device, 0);
        } else if (stall_next_.erase(ep) != 0) {
            // The erase in the condition uses up the fault, so one stall_next() call affects a
            // single request.
            work.emplace_back(request, usb_status::stall, 0);
        } else if (halted_.contains(ep)) {
            // A stalled endpoint stays halted until the host clears it.
            work.emplace_back(request, usb_status::stall, 0);
        } else if (request->is_in() ? !is_in_endpoint_valid(ep) : !is_out_endpoint_valid(ep)) {
            work.emplace_back(request, usb_status::stall, 0);
        } else if (request->is_in() ? hung_eps_.contains(ep) : !take_within_hold(ep, request->data().size())) {
            // IN requests land here through hang_endpoint(), OUT requests through hold_out().
            // Since take_within_hold() spends the byte budget as it decides, it has to run once
            // per OUT request and after the checks above, so that a stalled request costs nothing.
            drop_discarded(hung_);
            hung_.push_back(std::move(request));
            parked_changed_.notify_all();
        } else {
            on_submit(request, work);
        }
    }
    deliver(std::move(work));
}

int emulated_device::claim_interface(int number) {
    std::lock_guard lock(mutex_);
    if (disconnected_) return ENODEV;
    // A configured refusal stays in force for each further attempt until refuse_claim() is called
    // with error 0. A refused interface does not enter claimed_.
    if (auto it = claim_errors_.find(number); it != claim_errors_.end()) return it->second;
    claimed_.insert(number);
    return 0;
}

void emulated_device::release_interface(int number) {
    std::lock_guard lock(mutex_);
    claimed_.erase(number);
}

// A reset is just counted: queues, halts, claims and held requests stay as they were.
int emulated_device::reset() {
    std::lock_guard lock(mutex_);
    if (disconnected_) return ENODEV;
    ++resets_;
    return 0;
}

void emulated_device::set_string(uint8_t index, std::string text) {
    std::lock_guard lock(mutex_);
    strings_[index] = std::move(text);
}

void emulated_device::set_string_unreadable(uint8_t index, bool unreadable) {
    std::lock_guard lock(mutex_);
    if (unreadable)
        unreadable_strings_.insert(index);
    else
        unreadable_strings_.erase(index);
}

void emulated_device::refuse_claim(int interface, int error) {
    std::lock_guard lock(mutex_);
    if (error == 0)
        claim_errors_.erase(interface);
    else
        claim_errors_[interface] = error;
}

std::set<int> emulated_device::claimed_interfaces() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

int emulated_device::resets() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

void emulated_device::stall_next(uint8_t ep) {
    std::lock_guard lock(mutex_);
    // The endpoint is kept in a set, so two calls before the next request still stall one request,
    // not two.
    stall_next_.insert(ep);
}

// Ends the oldest live IN request in the endpoint's queue with the given status. Requests held
// back in hung_ are not considered, so false means that the queue had nothing to fail, even if
// parked() counts a held one.
bool emulated_device::fail_parked(uint8_t ep, usb_status status) {
    batch work;
    {
        std::lock_guard lock(mutex_);
        auto& q = queue(ep);
        auto& parked = q.parked;
        drop_discarded(parked);
        if (parked.empty()) return false;
        auto request = std::move(parked.front());
        parked.pop_front();
        // An overflow hands over what fitted: the whole room; anything else
        // the packets the request already took.
        const size_t taken = q.filling == request ? q.filled : 0;
        // The filling mark belongs to the request just removed. Left in place, it would keep a
        // reference to that request and a byte count that no longer applies to the queue.
        if (q.filling == request) {
            q.filling = nullptr;
            q.filled = 0;
        }
        // For a request with room for 4096 bytes that already holds 1024, a stall reports 1024 and
        // an overflow reports 4096.
        const size_t actual = status == usb_status::overflow ? request->data().size() : taken;
        // From here on submit() stalls requests on this endpoint until control() sees the matching
        // CLEAR_FEATURE.
        if (status == usb_status::stall) halted_.insert(ep);
        work.emplace_back(std::move(request), status, actual);
        parked_changed_.notify_all();
    }
    deliver(std::move(work));
    return true;
}

bool emulated_device::halted(uint8_t ep) const {
    std::lock_guard lock(mutex_);
    return halted_.contains(ep);
}

int emulated_device::halt_clears(uint8_t ep) const {
    std::lock_guard lock(mutex_);
    auto it = halt_clears_.find(ep);
    return it == halt_clears_.end() ? 0 : it->second;
}

// Expects mutex_ to be held and the endpoint's hang or hold to be lifted already. The requests go
// straight to on_submit(), past the stall and halt checks in submit(), and their completions are
// left in out for the caller to deliver.
void emulated_device::resume_held(uint8_t ep, batch& out) {
    // Requests that were held back take their normal course now.
    std::vector<std::shared_ptr<transfer_request>> resume;
    // A stable partition keeps submission order on both sides: with A1, B1, A2 held and A resumed,
    // B1 stays and A1 runs before A2. A plain partition could swap A1 and A2 and so reorder the
    // data.
    auto it = std::stable_partition(hung_.begin(), hung_.end(), [ep](const auto& r) { return r->endpoint() != ep; });
    std::move(it, hung_.end(), std::back_inserter(resume));
    hung_.erase(it, hung_.end());
    for (auto& r : resume)
        if (!r->discarded() && !disconnected_) on_submit(r, out);
    parked_changed_.notify_all();
}

void emulated_device::hang_endpoint(uint8_t ep, bool hang) {
    batch work;
    {
        std::lock_guard lock(mutex_);
        // Lifting a hang that was not set does nothing, because the erase below then returns 0.
        if (hang)
            hung_eps_.insert(ep);
        else if (hung_eps_.erase(ep) != 0)
            resume_held(ep, work);
    }
    deliver(std::move(work));
}

// Spends the byte budget set by hold_out(); an endpoint without one passes everything. With a
// budget of 1000, a request of 600 passes and leaves 400, and one of 500 is held whole. A
// following request of 100 would have fitted into those 400, but must not overtake the held one,
// so the budget drops to 0.
bool emulated_device::take_within_hold(uint8_t ep, size_t bytes) {
    auto it = held_out_.find(ep);
    if (it == held_out_.end()) return true;
    if (bytes <= it->second) {
        it->second -= bytes;
        return true;
    }
    it->second = 0;  // the requests behind this one wait too, in order
    return false;
}

void emulated_device::hold_out(uint8_t out_ep, size_t after_bytes) {
    std::lock_guard lock(mutex_);
    // A repeated call replaces what is left of the budget and does not release requests that are
    // already held; release_out() does that.
    held_out_[out_ep] = after_bytes;
}

void emulated_device::release_out(uint8_t out_ep) {
    batch work;
    {
        std::lock_guard lock(mutex_);
        if (held_out_.erase(out_ep) != 0) resume_held(out_ep, work);
    }
    deliver(std::move(work));
}

// The flag is set under the same lock that empties the queues, so a request is either collected
// here or refused by submit(), and none stays parked. Stream bytes and messages not yet handed out
// remain in their queues and still show in pending_on().
void emulated_device::disconnect() {
    batch work;
    {
        std::lock_guard lock(mutex_);
        disconnected_ = true;
        for (auto& [ep, q] : in_) {
            // A request that took packets already hands them over.
            for (auto& r : q.parked) work.emplace_back(r, usb_status::no_device, r == q.filling ? q.filled : 0);
            q.parked.clear();
            q.filling = nullptr;
            q.filled = 0;
        }
        for (auto& r : hung_) work.emplace_back(r, usb_status::no_device, 0);
        hung_.clear();
        parked_changed_.notify_all();
    }
    deliver(std::move(work));
}

bool emulated_device::disconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_;
}

// Counts the requests waiting for data as well as those held back in hung_. Discarded ones may
// still sit in either container, since they are removed lazily, so they are filtered out here.
size_t emulated_device::parked(uint8_t ep) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    if (auto it = in_.find(ep); it != in_.end())
        n += static_cast<size_t>(std::count_if(it->second.parked.begin(), it->second.parked.end(),
                                               [](const auto& r) { return !r->discarded(); }));
    n += static_cast<size_t>(std::count_if(hung_.begin(), hung_.end(),
                                           [ep](const auto& r) { return r->endpoint() == ep && !r->discarded(); }));
    return n;
}

size_t emulated_device::pending_on(uint8_t in_ep) const {
    std::lock_guard lock(mutex_);
    auto it = in_.find(in_ep);
    if (it == in_.end()) return 0;
    // A stream endpoint contributes bytes and a message endpoint whole messages. Bytes already
    // placed in a partly filled request have left the queue and are not counted.
    return it->second.bytes.size() + it->second.messages.size();
}

std::vector<uint8_t> emulated_device::out_on(uint8_t out_ep) const {
    std::lock_guard lock(mutex_);
    auto it = out_.find(out_ep);
    return it == out_.end() ? std::vector<uint8_t>{} : it->second;
}

void emulated_device::clear_out(uint8_t out_ep) {
    std::lock_guard lock(mutex_);
    out_.erase(out_ep);
}

bool emulated_device::wait_parked(uint8_t ep, size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // parked() takes mutex_ itself, so it is called before the lock below. A change that falls
        // between this check and the wait is missed, but the 10 ms limit on the wait brings the
        // loop back to look again.
        if (parked(ep) >= n) return true;
        std::unique_lock lock(mutex_);
        // Discards are not announced, so look again at least every 10 ms.
        auto wake = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        parked_changed_.wait_until(lock, wake);
        if (std::chrono::steady_clock::now() >= deadline) {
            // The lock has to go before parked() takes it again. This last look catches a request
            // that arrived just as the time ran out.
            lock.unlock();
            return parked(ep) >= n;
        }
    }
}

control_result emulated_device::standard_control(const setup_packet& setup, std::span<uint8_t> data) {
    enum : uint8_t {
        get_status = 0,
        clear_feature = 1,
        set_feature = 3,
        get_configuration = 8,
        set_configuration = 9,
        get_interface = 10,
        set_interface = 11,
    };
    // Bits 5 and 6 of the request type are zero for standard requests; class and vendor requests
    // that a model did not handle itself end here with a stall.
    if ((setup.request_type & 0x60) != 0) return {usb_status::stall, 0};
    const bool in = (setup.request_type & 0x80) != 0;
    auto answer = [&](std::initializer_list<uint8_t> bytes) {
        // The answer is cut to the room the host offered: a GET_STATUS with wLength 1 gets one of
        // the two bytes.
        size_t n = std::min(data.size(), bytes.size());
        std::copy_n(bytes.begin(), n, data.begin());
        return control_result{usb_status::ok, n};
    };
    switch (setup.request) {
        case get_status:
            if (in) return answer({0, 0});
            break;
        case get_configuration:
            if (in) return answer({1});
            break;
        case get_interface:
            if (in) return answer({0});
            break;
        case clear_feature:
        case set_feature:
        case set_configuration:
        case set_interface:
            // These requests are accepted without changing state here. The halt of an endpoint was
            // already lifted in control(), before on_control() ran.
            if (!in) return {usb_status::ok, 0};
            break;
        default:
            break;
    }
    return {usb_status::stall, 0};
}

// Creates an empty queue on first use, which is why the const readers search in_ with find()
// instead.
emulated_device::in_queue& emulated_device::queue(uint8_t ep) { return in_[ep]; }

void emulated_device::stream_in(const std::shared_ptr<transfer_request>& request, batch& out) {
    // A request without room has nothing to wait for; parked, it would sit there until some bytes
    // arrived.
    if (request->data().empty()) {
        out.emplace_back(request, usb_status::ok, 0);
        return;
    }
    auto& q = queue(request->endpoint());
    drop_discarded(q.parked);
    q.parked.push_back(request);
    serve_stream(request->endpoint(), q, out);
    parked_changed_.notify_all();
}

// Called with mutex_ held. Bytes that no parked request can take stay queued for later ones, and
// the caller must pass out to deliver() once the lock is gone.
void emulated_device::push_stream(uint8_t in_ep, std::span<const uint8_t> bytes, batch& out) {
    auto& q = queue(in_ep);
    q.bytes.insert(q.bytes.end(), bytes.begin(), bytes.end());
    serve_stream(in_ep, q, out);
}

void emulated_device::clear_stream(uint8_t in_ep) {
    if (auto it = in_.find(in_ep); it != in_.end()) it->second.bytes.clear();
}

size_t emulated_device::stream_waiting(uint8_t in_ep) const {
    auto it = in_.find(in_ep);
    return it == in_.end() ? 0 : it->second.bytes.size();
}

void emulated_device::message_in(const std::shared_ptr<transfer_request>& request, batch& out) {
    auto& q = queue(request->endpoint());
    drop_discarded(q.parked);
    q.parked.push_back(request);
    serve_messages(request->endpoint(), q, out);
    parked_changed_.notify_all();
}

void emulated_device::push_message(uint8_t in_ep, std::vector<uint8_t> message, batch& out) {
    auto& q = queue(in_ep);
    q.messages.push_back(std::move(message));
    serve_messages(in_ep, q, out);
}

bool emulated_device::take_out(const std::shared_ptr<transfer_request>& request) {
    return request->set_partial(request->data().size());
}

void emulated_device::record_out(uint8_t out_ep, std::span<const uint8_t> bytes) {
    auto& record = out_[out_ep];
    if (!keep_out_bytes_) return;
    // With a limit of 1000, the record may grow to 1250 bytes; the next append cuts it to the
    // newest 1000. The slack avoids moving the whole record on each small write.
    record.insert(record.end(), bytes.begin(), bytes.end());
    // Bounded: the oldest bytes go, a quarter of the limit at a time.
    if (record.size() > out_record_limit + out_record_limit / 4)
        record.erase(record.begin(), record.end() - static_cast<std::ptrdiff_t>(out_record_limit));
}

void emulated_device::serve_stream(uint8_t ep, in_queue& q, batch& out) {
    // Oldest request first; each takes what is there, up to its length: a
    // request with room for more than is waiting ends with a short packet,
    // or, with stream_packet_ set and only whole packets taken, stays first
    // in line holding them.
    //
    // The bytes are handed over at once, under the lock, as the bus moves
    // them into the host's buffer: from then on they are the request's, and
    // a cancel that comes before its completion reports them.  A request the
    // host had already discarded takes nothing; the bytes stay first in
    // line for the next one.  So the stream reaches the requests in order,
    // whatever the cancels.
    while (!q.parked.empty() && !q.bytes.empty()) {
        auto& front = q.parked.front();
        const size_t offset = q.filling == front ? q.filled : 0;
        q.filling = nullptr;
        q.filled = 0;
        auto room = front->data();
        const size_t n = std::min(room.size() - offset, q.bytes.size());
        const auto taken = q.bytes.begin() + static_cast<std::ptrdiff_t>(n);
        std::copy(q.bytes.begin(), taken, room.begin() + static_cast<std::ptrdiff_t>(offset));
        if (!front->set_partial(offset + n)) {
            // Discarded: its earlier packets went to the host with the discard.
            q.parked.pop_front();
            continue;
        }
        q.bytes.erase(q.bytes.begin(), taken);
        if (stream_packet_ != 0 && offset + n < room.size() && n % stream_packet_ == 0) {
            // No short packet: the request waits for more.
            q.filling = front;
            q.filled = offset + n;
            break;
        }
        out.emplace_back(std::move(front), usb_status::ok, offset + n, ep);
        q.parked.pop_front();
    }
}

void emulated_device::serve_messages(uint8_t ep, in_queue& q, batch& out) {
    // As for a stream: a message is handed over under the lock, and one that
    // meets a discarded request waits for the next.
    while (!q.parked.empty() && !q.messages.empty()) {
        auto request = std::move(q.parked.front());
        q.parked.pop_front();
        auto room = request->data();
        auto& message = q.messages.front();
        const size_t n = std::min(room.size(), message.size());
        std::copy_n(message.begin(), n, room.begin());
        if (!request->set_partial(n)) continue;
        // A message longer than the request is babble on the real bus.
        const auto status = message.size() > room.size() ? usb_status::overflow : usb_status::ok;
        completion c{std::move(request), status, n, ep};
        c.message = true;
        q.messages.pop_front();
        out.push_back(std::move(c));
    }
}

void emulated_device::deliver(batch work) {
    // The bytes were handed over already: a request the host discarded in
    // the meantime reported them with its discard, and ignores this.
    for (auto& c : work) c.request->complete(c.status, c.actual);
}

}  // namespace fifolynx::emu
