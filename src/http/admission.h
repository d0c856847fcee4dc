// The connection caps: how many connections are open in all and from each
// client address, and which kept-alive connections wait for their next
// request, longest first. A new connection past its address's cap is
// refused; at the overall cap the connection idle longest is closed to make
// room, and only when none is idle is the new one refused.
//
// Each connection holds a Slot from its admission on; a Slot counts until
// release() (its socket closed) or its end. I/O thread only: nothing here
// locks.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <unordered_map>

namespace tui::http {

class Admission;

// One connection's place under the caps. The owner closes it in evict(),
// which must release() the slot before it returns.
class AdmissionSlot : public boost::intrusive::list_base_hook<> {
  public:
    AdmissionSlot(Admission& admission, const boost::asio::ip::address& from);
    virtual ~AdmissionSlot() { release(); }
    AdmissionSlot(const AdmissionSlot&) = delete;
    AdmissionSlot& operator=(const AdmissionSlot&) = delete;

    // Waiting for its next request: may be evicted (a released slot never is).
    void enterIdle();
    // Not waiting any more.
    void leaveIdle();
    // No longer counted; the first call only.
    void release();

  protected:
    virtual void evict() = 0;

  private:
    friend class Admission;

    Admission& admission_;
    boost::asio::ip::address from_;
    bool counted_ = true;
};

class Admission {
  public:
    using Slot = AdmissionSlot;
    enum class Verdict { admitted, addressFull, full };

    Admission(std::size_t maxConnections, std::size_t maxPerAddress)
        : maxConnections_(maxConnections), maxPerAddress_(maxPerAddress) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // Whether a connection from `from` may come in, evicting the slot idle
    // longest when the overall cap is reached and the address has room. The
    // caller then gives an admitted connection its Slot.
    Verdict consider(const boost::asio::ip::address& from);

    // Connections counted, in all and from one address.
    std::size_t open() const { return open_; }
    std::size_t openFrom(const boost::asio::ip::address& from) const;

  private:
    using IdleList = boost::intrusive::list<Slot, boost::intrusive::constant_time_size<false>>;

    void count(const boost::asio::ip::address& from);
    void uncount(const boost::asio::ip::address& from);

    const std::size_t maxConnections_;
    const std::size_t maxPerAddress_;
    std::size_t open_ = 0;
    std::unordered_map<boost::asio::ip::address, std::size_t> openFrom_;
    IdleList idle_;  // longest idle first

    friend class AdmissionSlot;
};

}  // namespace tui::http
