// The connection caps as a table of scripts: connections open, wait, work
// and close, and each case names which were refused and which evicted.
#include "http/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tui::http {
namespace {

using Verdict = Admission::Verdict;

// A connection reduced to its name. After eviction the object stays with its owner, so its
// destructor later runs on a slot that has already been released, which the base class has to
// tolerate.
class TestSlot : public Admission::Slot {
  public:
    TestSlot(Admission& a, const std::string& from, std::string name,
             std::vector<std::string>& evicted)
        : Admission::Slot(a, boost::asio::ip::make_address(from)),
          name_(std::move(name)),
          evicted_(evicted) {}

    void evict() override {
        evicted_.push_back(name_);
        // Gives the place back during the eviction, so the newcomer fits under the cap. In the
        // second case five connections are admitted and two evicted, which leaves the expected 3
        // open.
        release();
    }

  private:
    std::string name_;
    // Refers to the test's list, which must outlive the slot.
    std::vector<std::string>& evicted_;
};

enum class Op { open, idle, busy, close };

struct Step {
    Op op;
    std::string conn;
    std::string from;  // open only
    Verdict verdict;   // open only
};

// The verdict is what the script expects, not an instruction; the helpers for the other operations
// fill in an address and a verdict that the loop does not read.
Step open(std::string conn, std::string from, Verdict v = Verdict::admitted) {
    return {Op::open, std::move(conn), std::move(from), v};
}
Step idle(std::string conn) {
    return {Op::idle, std::move(conn), "", Verdict::admitted};
}
Step busy(std::string conn) {
    return {Op::busy, std::move(conn), "", Verdict::admitted};
}
Step close(std::string conn) {
    return {Op::close, std::move(conn), "", Verdict::admitted};
}

struct Case {
    const char* name;
    std::size_t maxConnections, maxPerAddress;
    std::vector<Step> steps;
    std::vector<std::string> evicted;  // in order
    std::size_t openAtEnd;
};

// C is an IPv6 address, so the scripts mix both families.
const std::string A = "192.0.2.1", B = "192.0.2.2", C = "2001:db8::1", D = "192.0.2.4";

TEST(Admission, CapsAndEvictionOrder) {
    // The third case traced, with a cap of 2: a goes idle and works again, so c finds none idle
    // and is refused; then b goes idle, and d evicts it. That leaves a and d open.
    const Case cases[] = {
        {"an address past its cap is refused, others come in",
         10,
         2,
         {open("a1", A), open("a2", A), open("a3", A, Verdict::addressFull), open("b1", B),
          close("a1"), open("a4", A), open("a5", A, Verdict::addressFull)},
         {},
         3},
        {"at the overall cap the one idle longest makes room, in the order they went idle",
         3,
         3,
         {open("a", A), open("b", B), open("c", C), idle("c"), idle("a"), idle("b"), open("d", D),
          open("e", D)},
         {"c", "a"},
         3},
        {"at the cap with none idle the new one is refused; one that works again is no "
         "longer idle",
         2,
         5,
         {open("a", A), open("b", B), idle("a"), busy("a"), open("c", C, Verdict::full), idle("b"),
          open("d", C)},
         {"b"},
         2},
        {"an address at its cap evicts no one, even at the overall cap",
         2,
         1,
         {open("a", A), open("b", B), idle("a"), open("c", A, Verdict::addressFull)},
         {},
         2},
        {"a closed connection gives its place back and is never evicted",
         2,
         5,
         {open("a", A), open("b", B), idle("a"), close("a"), open("c", C),
          open("d", D, Verdict::full)},
         {},
         2},
    };
    for (const Case& c : cases) {
        Admission admission(c.maxConnections, c.maxPerAddress);
        std::vector<std::string> evicted;
        // Declared after the admission object and the eviction list, so its slots are destroyed
        // before what they refer to. Within the loop the name hides the helper open().
        std::map<std::string, std::unique_ptr<TestSlot>> open;
        for (const Step& s : c.steps) {
            switch (s.op) {
                case Op::open: {
                    // At the overall cap this call itself evicts an idle slot before it answers.
                    // The new place is counted only when the slot is constructed, so an admitted
                    // verdict must be followed by one.
                    const Verdict v = admission.consider(boost::asio::ip::make_address(s.from));
                    EXPECT_EQ(v, s.verdict) << c.name << ": " << s.conn;
                    if (v == Verdict::admitted)
                        open[s.conn] =
                            std::make_unique<TestSlot>(admission, s.from, s.conn, evicted);
                    break;
                }
                case Op::idle:
                    // A name that was never admitted makes at() throw, where operator[] would
                    // insert a null pointer and dereference it.
                    open.at(s.conn)->enterIdle();
                    break;
                case Op::busy:
                    open.at(s.conn)->leaveIdle();
                    break;
                case Op::close:
                    // Destroying the slot is what closes the connection, also while it is idle.
                    open.erase(s.conn);
                    break;
            }
        }
        EXPECT_EQ(evicted, c.evicted) << c.name;
        EXPECT_EQ(admission.open(), c.openAtEnd) << c.name;
        // Evicted slots are still in the map: in the second case five are destroyed while three
        // count as open, so the total reaches 0 only if released ones are not counted off again.
        open.clear();
        EXPECT_EQ(admission.open(), 0u) << c.name;
        EXPECT_EQ(admission.openFrom(boost::asio::ip::make_address(A)), 0u) << c.name;
    }
}

// An evicted slot, released already, is not idle again and does not give
// back a second place when its owner goes.
TEST(Admission, ReleasedSlotIsCountedOffOnce) {
    Admission admission(1, 1);
    std::vector<std::string> evicted;
    auto first = std::make_unique<TestSlot>(admission, A, "first", evicted);
    first->enterIdle();
    ASSERT_EQ(admission.consider(boost::asio::ip::make_address(B)), Verdict::admitted);
    TestSlot second(admission, B, "second", evicted);
    // The slot was evicted by consider() above, so this call must not put it back among the idle.
    first->enterIdle();
    // A second count-off here would bring open() from 1 to 0, and C would then be admitted below
    // instead of refused.
    first.reset();
    EXPECT_EQ(admission.open(), 1u);
    EXPECT_EQ(admission.openFrom(boost::asio::ip::make_address(B)), 1u);
    EXPECT_EQ(admission.consider(boost::asio::ip::make_address(C)), Verdict::full);
    EXPECT_EQ(evicted, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace tui::http
