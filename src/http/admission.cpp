/*
 * Keeps the total, the per-address counts and the idle list in step. A slot counts itself when
 * built and uncounts itself once on release, while the verdict only reads the counts after a
 * possible eviction.
 */
#include "http/admission.h"

namespace tui::http {

Admission::Verdict Admission::consider(const boost::asio::ip::address& from) {
    const auto it = openFrom_.find(from);
    if (it != openFrom_.end() && it->second >= maxPerAddress_) return Verdict::addressFull;
    // evict() releases the slot, which unlinks it and lowers open_, so the next line must read
    // open_ afresh: at a cap of 100, 100 falls to 99 and the newcomer is admitted.
    if (open_ >= maxConnections_ && !idle_.empty()) idle_.front().evict();
    return open_ >= maxConnections_ ? Verdict::full : Verdict::admitted;
}

std::size_t Admission::openFrom(const boost::asio::ip::address& from) const {
    const auto it = openFrom_.find(from);
    return it == openFrom_.end() ? 0 : it->second;
}

void Admission::count(const boost::asio::ip::address& from) {
    ++open_;
    ++openFrom_[from];
}

void Admission::uncount(const boost::asio::ip::address& from) {
    --open_;
    if (auto it = openFrom_.find(from); it != openFrom_.end() && --it->second == 0)
        openFrom_.erase(it);
}

AdmissionSlot::AdmissionSlot(Admission& admission, const boost::asio::ip::address& from)
    : admission_(admission), from_(from) {
    admission_.count(from_);
}

void AdmissionSlot::enterIdle() {
    if (counted_ && !is_linked()) admission_.idle_.push_back(*this);
}

void AdmissionSlot::leaveIdle() {
    if (is_linked()) admission_.idle_.erase(admission_.idle_.iterator_to(*this));
}

void AdmissionSlot::release() {
    leaveIdle();
    if (!counted_) return;
    counted_ = false;
    admission_.uncount(from_);
}

}  // namespace tui::http
