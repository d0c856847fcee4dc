#include "http/tls_stream.h"

#include <new>

namespace tui::http {

namespace {

int outgoingWrite(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    if (len <= 0) return 0;
    auto* out = static_cast<TlsOutgoing*>(BIO_get_data(bio));
    const auto n = static_cast<std::size_t>(len);
    // Full: OpenSSL keeps the record and writes it again once we have sent.
    if (out->pending() && out->bytes.size() + n > TlsOutgoing::limit) {
        BIO_set_retry_write(bio);
        return -1;
    }
    try {
        out->bytes.append(data, n);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return len;
}

long outgoingCtrl(BIO* bio, int cmd, long, void*) {
    auto* out = static_cast<TlsOutgoing*>(BIO_get_data(bio));
    switch (cmd) {
        // The stream sends everything before it completes or waits.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_WPENDING:
            return static_cast<long>(out->bytes.size() - out->sent);
        default:
            return 0;
    }
}

int outgoingCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once, kept for the process's life.
const BIO_METHOD* outgoingMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls outgoing");
        if (m &&
            (BIO_meth_set_write(m, outgoingWrite) != 1 || BIO_meth_set_ctrl(m, outgoingCtrl) != 1 ||
             BIO_meth_set_create(m, outgoingCreate) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

BIO* newOutgoingBio(TlsOutgoing& out) {
    const BIO_METHOD* method = outgoingMethod();
    if (!method) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio) BIO_set_data(bio, &out);
    return bio;
}

}  // namespace tui::http
