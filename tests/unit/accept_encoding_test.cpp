/*
 * Checks the choice of gzip at two levels: how a request's Accept-Encoding values are judged, and
 * which stored bytes and headers the page handlers then send. Both tables build their requests
 * through one helper, so an empty list means no such header at all, while a list holding "" means
 * a header with an empty value.
 */
#include "http/accept_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/pages.h"
#include "http/resources.h"

namespace tui::http {
namespace {

Request withHeaders(std::vector<std::string> values, std::string method = "GET",
                    std::string path = "/") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    // Each string becomes a header of its own, so {"deflate", "gzip"} tests joining across headers
    // while "gzip, deflate, br" tests splitting within one.
    for (auto& v : values) r.headers.emplace_back("Accept-Encoding", std::move(v));
    return r;
}

TEST(AcceptsGzip, Table) {
    struct Case {
        std::vector<std::string> headers;
        bool want;
    };
    // Weights may have three decimals at most: "gzip;q=0.001" is above 0 and accepts, while
    // "gzip;q=0.0001" has four, is malformed and refuses. Pairs such as "gzip;q=0, *" and "*;q=0,
    // gzip" show that the order of the list does not matter.
    const Case cases[] = {
        {{}, false},
        {{""}, false},
        {{"gzip"}, true},
        {{"GZip"}, true},
        {{"x-gzip"}, true},
        {{"gzip, deflate, br"}, true},  // what browsers send
        {{"br;q=1.0, gzip;q=0.8, *;q=0.1"}, true},
        {{"deflate, br"}, false},
        {{"identity"}, false},
        {{"gzipped"}, false},
        {{"gzip;q=0"}, false},
        {{"gzip; Q=0.000"}, false},
        {{"gzip ; q = 0"}, false},
        {{"gzip;q=0.001"}, true},
        {{"gzip;q=1"}, true},
        {{"gzip;q=1.000"}, true},
        {{"gzip;level=1"}, true},  // a parameter that is not a weight
        {{"*"}, true},             // gzip unnamed under "*"
        {{"*;q=0"}, false},
        {{"gzip;q=0, *"}, false},  // named decides over "*"
        {{"*;q=0, gzip"}, true},
        {{"deflate", "gzip"}, true},  // two headers are one list
        {{"gzip;q=0", "br"}, false},
        {{"gzip;q=2"}, false},  // a malformed weight counts as 0
        {{"gzip;q=1.5"}, false},
        {{"gzip;q=0.0001"}, false},
        {{"gzip;q="}, false},
        {{"gzip;q=abc"}, false},
        {{",,gzip,,"}, true},
    };
    for (const auto& c : cases) {
        // The brackets tell no header (nothing shown) from an empty one ("[]") when a case fails.
        std::string shown;
        for (const auto& h : c.headers) shown += "[" + h + "]";
        EXPECT_EQ(acceptsGzip(withHeaders(c.headers)), c.want) << shown;
    }
}

// Which stored form goes out, and the head that says so.
TEST(StoredPages, GzipOnlyForGetThatAcceptsIt) {
    struct Case {
        void (*handler)(const Request&, Response&);
        std::string_view stored, gzip;
        const char* method;
        std::vector<std::string> accept;
        bool compressed;
    };
    const Case cases[] = {
        {handleIndex, resources::page(), resources::pageGzip(), "GET", {"gzip, deflate, br"}, true},
        {handleIndex, resources::page(), resources::pageGzip(), "GET", {}, false},
        {handleIndex, resources::page(), resources::pageGzip(), "GET", {"gzip;q=0"}, false},
        {handleIcon, resources::icon(), resources::iconGzip(), "GET", {"gzip"}, true},
        {handleIcon, resources::icon(), resources::iconGzip(), "HEAD", {"gzip"}, false},
        {handleIcon, resources::icon(), resources::iconGzip(), "GET", {"br"}, false},
    };
    for (const auto& c : cases) {
        Response w;
        c.handler(withHeaders(c.accept, c.method), w);
        const std::string_view want = c.compressed ? c.gzip : c.stored;
        EXPECT_EQ(w.status, 200);
        // Compares addresses, not text: the body must be the stored resource itself, so an equal
        // copy elsewhere in memory would fail.
        EXPECT_EQ(w.bodyBytes().data(), want.data()) << c.method << " " << c.accept.size();
        EXPECT_EQ(w.header("Content-Encoding"),
                  c.compressed ? std::optional<std::string_view>("gzip") : std::nullopt);
        EXPECT_EQ(w.header("Vary"),
                  c.compressed ? std::optional<std::string_view>("Accept-Encoding") : std::nullopt);
    }
}

}  // namespace
}  // namespace tui::http
