/*
 * Turns an alert into the words the owner reads, in Norwegian or English. `messageText` picks a
 * sentence by the message's event and fills in its counts, versions and cause. The cause goes
 * through `causeText`, which looks the id up with `hintText` and falls back to a fixed sentence
 * when there are no words for it. `subjectText` and `droppedText` make the shorter texts that go
 * with a message. The functions keep no state between calls and read only constant tables, so
 * their order does not matter and threads may share them.
 */
#include "alerts/message.h"

#include <array>

namespace tui::alerts {

namespace {

// One row per cause: the id the lookup compares, then both texts. The views point at string
// literals, which live as long as the program, so `hintText` can hand them out without copying. A
// row built from a temporary string would leave its callers with a dangling view.
struct HintWords {
    std::string_view id, no, en;
};

// The page's HINTS table (web/index.html), in the same words.
constexpr HintWords hintWords[] = {
    {"token-invalid",
     "Den lagrede teksten er ikke et tunnel-token. Lim det inn på nytt fra Cloudflare-dashbordet.",
     "The saved text is not a tunnel token. Paste it again from the Cloudflare dashboard."},
    {"tunnel-unauthorized",
     "Cloudflare avviser tokenet: tunnelen er slettet eller tokenet er byttet ut. Kopier et nytt "
     "token fra dashbordet.",
     "Cloudflare refuses the token: the tunnel was deleted or its token rotated. Copy a new token "
     "from the dashboard."},
    {"quic-blocked",
     "Nettverket blokkerer utgående UDP-port 7844, så QUIC kommer ikke gjennom. Åpne porten i "
     "brannmuren, eller bytt til HTTP/2.",
     "The network blocks outbound UDP port 7844, so QUIC cannot connect. Allow it in the "
     "firewall, or switch to HTTP/2."},
    {"edge-unreachable",
     "Utgående port 7844 er blokkert også for TCP. Åpne utgående TCP- og UDP-port 7844 mot "
     "Cloudflare.",
     "Outbound port 7844 is blocked for TCP as well. Allow outbound TCP and UDP port 7844 to "
     "Cloudflare."},
    {"dns-failed", "NAS-en får ikke slått opp navn. Kontroller DNS-serverne den bruker.",
     "The NAS cannot resolve names. Check the DNS servers it uses."},
    {"clock-wrong",
     "Klokken på NAS-en går feil, så sertifikatene avvises. Still klokken eller slå på "
     "tidssynkronisering.",
     "The NAS clock is wrong, so certificates are refused. Set the time or turn on time "
     "synchronisation."},
    {"origin-unreachable",
     "Tunnelen er oppe, men denne lokale tjenesten svarer ikke. Kjører den på den adressen?",
     "The tunnel is up, but this local service does not answer. Is it running on that address?"},
    {"metrics-port-busy", "Et annet program bruker port 38084, som cloudflared trenger.",
     "Another program holds port 38084, which cloudflared needs."},
    {"connector-missing", "cloudflared er ikke installert ennå. «Oppdater tunnel» installerer den.",
     "cloudflared is not installed yet. \"Update tunnel\" installs it."},
    {"connector-exits",
     "cloudflared klarer ikke å starte. Installer den på nytt med «Oppdater "
     "tunnel».",
     "cloudflared cannot start. Install it again with \"Update tunnel\"."},
    {"connector-too-old",
     "Denne cloudflared er for gammel for denne appen. «Oppdater tunnel» installerer en ny.",
     "This cloudflared is too old for this app. \"Update tunnel\" installs a current one."},
    {"connector-arguments", "cloudflared godtok ikke argumentene sine.",
     "cloudflared did not accept its arguments."},
    {"app-file-writable",
     "Andre brukere kan endre en fil som appen kjører (bin/ eller en fil der), så cloudflared "
     "startes ikke. Ta bort "
     "skrivetilgangen deres (chmod go-w).",
     "Other users may change a file this app runs (bin/ or a file in it), so cloudflared is not "
     "started. Remove their "
     "write access (chmod go-w)."},
    {"token-restored",
     "Det nye tokenet koblet ikke til, så det forrige er tatt i bruk igjen. Kontroller at tokenet "
     "hører til denne tunnelen, og lagre det på nytt for å prøve igjen.",
     "The new token did not connect, so the previous one is back in use. Check that the token "
     "belongs to this tunnel, and save it again to try again."},
    {"settings-restored",
     "De nye tilkoblingsinnstillingene koblet ikke til, så de forrige er tatt i bruk igjen. Lagre "
     "dem på nytt for å prøve igjen.",
     "The new connection settings did not connect, so the previous ones are back in use. Save "
     "them again to try again."},
    {"post-quantum-http2",
     "Denne cloudflared avviser kvantesikker kryptering over HTTP/2 (versjoner før 2026.5.0 tar "
     "den bare over QUIC). Velg QUIC eller Automatisk, slå av kvantesikker kryptering, eller "
     "installer en ny versjon med «Oppdater tunnel».",
     "This cloudflared refuses post-quantum encryption over HTTP/2 (releases before 2026.5.0 "
     "take it over QUIC only). Choose QUIC or Automatic, turn post-quantum off, or install a "
     "current release with \"Update tunnel\"."},
    {"udp-buffer",
     "Ufarlig: systemet begrenser UDP-mottaksbufferne. Vil du heve grensen, sett "
     "net.core.rmem_max (for eksempel sysctl -w net.core.rmem_max=7500000).",
     "Harmless: the system limits UDP receive buffers. To raise the limit, set net.core.rmem_max "
     "(for example sysctl -w net.core.rmem_max=7500000)."},
};

// The one place that decides the language. The match is exact, so "no" gives Norwegian and any
// other value, "NO" or an empty one included, gives English instead of an error.
bool norwegian(std::string_view language) {
    return language == "no";
}

// Gives a sentence whatever the id is, so the messages that end in a cause are never cut short. An
// empty id matches no row and so gets the same fallback as an unknown one.
std::string causeText(std::string_view cause, std::string_view language) {
    const std::string_view text = hintText(cause, language);
    if (!text.empty()) return std::string(text);
    return norwegian(language) ? "Årsaken er ukjent." : "The cause is not known.";
}

// The unit is the same in both languages, so no language is passed. Callers that also show hours
// pass only the remainder below 60.
std::string minutes(std::int64_t n) {
    std::string out = std::to_string(n);
    out += " min";
    return out;
}

}  // namespace

// A linear scan over a short table; the first row with the id wins, so a second row with the same
// id would not be reached.
std::string_view hintText(std::string_view id, std::string_view language) {
    for (const auto& h : hintWords)
        if (h.id == id) return norwegian(language) ? h.no : h.en;
    // Empty tells the caller that there are no words for this id; `causeText` relies on it to
    // choose its fallback.
    return {};
}

// Shows at most two units and cuts off what is smaller: 59 gives "59 s", 119 gives "1 min", and
// 3900 is 65 minutes, so "1 h 5 min".
std::string durationText(std::int64_t seconds, std::string_view language) {
    // The rule measures an outage by the wall clock, which may be set back while the tunnel is
    // down. The difference is then negative and shows as "0 s".
    if (seconds < 0) seconds = 0;
    std::string out;
    if (seconds < 60) {
        out = std::to_string(seconds);
        out += " s";
        return out;
    }
    // Whole minutes only: the seconds left over are discarded here, so 3659 counts as 60 minutes
    // and shows as "1 h".
    const std::int64_t totalMinutes = seconds / 60;
    const std::int64_t hours = totalMinutes / 60, rest = totalMinutes % 60;
    // With no hours, `rest` is all the minutes, and at least 1 because less than 60 seconds has
    // returned above.
    if (hours == 0) return minutes(rest);
    out = std::to_string(hours);
    out += norwegian(language) ? " t" : " h";
    // A whole number of hours stands alone: 7200 gives "2 h", not "2 h 0 min".
    if (rest != 0) {
        out += ' ';
        out += minutes(rest);
    }
    return out;
}

// The parentheses are part of the text, so it can stand beside a message as a note of its own. `n`
// is printed as given; whether there is anything to note is for the caller to decide.
std::string droppedText(std::int64_t n, std::string_view language) {
    std::string out = "(";
    out += std::to_string(n);
    out +=
        norwegian(language) ? " eldre meldinger ble forkastet.)" : " older messages were dropped.)";
    return out;
}

// The event decides which fields are read, and the others are ignored, so a message needs only
// those of its own kind filled in. For example, `recovered` with 3900 seconds and cause
// "dns-failed" reads "The tunnel is up again after 1 h 5 min down. Cause: The NAS cannot resolve
// names. Check the DNS servers it uses."
std::string messageText(const Message& m, std::string_view language) {
    const bool no = norwegian(language);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on long
    // chains of string additions.
    std::string out;
    // Appends to `out`, so a case must assign its opening words first; an assignment after this
    // call would wipe the versions.
    auto versions = [&] {
        out += m.from;
        out += no ? " til " : " to ";
        out += m.to;
    };
    switch (m.event) {
        case EventKind::down:
            out = no ? "Tunnelen er nede: ingen forbindelse til Cloudflare på "
                     : "The tunnel is down: no connection to Cloudflare for ";
            // The wait that was set for the rule, not the time passed when the message is read: a
            // message held back by retries still says the same number.
            out += minutes(m.after);
            out += ". ";
            // Cause texts are whole sentences with their own full stop, which is why none is added
            // after them here or in the cases below.
            out += causeText(m.cause, language);
            break;
        case EventKind::recovered:
            out = no ? "Tunnelen er oppe igjen etter " : "The tunnel is up again after ";
            out += durationText(m.downSeconds, language);
            out += no ? " nede. Årsak: " : " down. Cause: ";
            // Without a known cause this still reads as a sentence: "Cause: The cause is not
            // known."
            out += causeText(m.cause, language);
            break;
        case EventKind::degraded:
            out = no ? "Tunnelen er svekket: " : "The tunnel is degraded: ";
            // Only the count comes from the message; the total of 4 is part of the words in both
            // languages.
            out += std::to_string(m.connections);
            out += no ? " av 4 forbindelser til Cloudflare i "
                      : " of 4 connections to Cloudflare for ";
            out += minutes(m.after);
            out += ". ";
            out += causeText(m.cause, language);
            break;
        case EventKind::update:
            out = no ? "cloudflared er oppdatert fra " : "cloudflared was updated from ";
            versions();
            out += ".";
            break;
        case EventKind::rollback:
            out = no ? "cloudflared er rullet tilbake fra " : "cloudflared was rolled back from ";
            // `from` is the version that was left and `to` the one now in use, the same order as
            // for an update, so a rollback from B to A has B in `from`.
            versions();
            out += no ? ": den nye versjonen fikk ingen forbindelse."
                      : ": the new version did not connect.";
            break;
        case EventKind::restore:
            out = no ? "cloudflared er satt tilbake fra " : "cloudflared was restored from ";
            versions();
            out += ".";
            break;
        case EventKind::test:
            // Uses no field but the event, so a message with everything else at its defaults is
            // enough for a test.
            out = no ? "Testmelding fra tunnelens administrasjonsside: varslene kommer fram."
                     : "Test message from the tunnel's management page: alerts get through.";
            break;
    }
    return out;
}

// Depends on the kind alone, with no cause, count or version, so two outages get the same subject:
// "Cloudflare Tunnel: Tunnel down". A new kind needs a case here as well as in `messageText`;
// without one the subject would end after the colon.
std::string subjectText(EventKind e, std::string_view language) {
    const bool no = norwegian(language);
    std::string out(messageTitle);
    out += ": ";
    switch (e) {
        case EventKind::down:
            out += no ? "Tunnelen er nede" : "Tunnel down";
            break;
        case EventKind::recovered:
            out += no ? "Tunnelen er oppe igjen" : "Tunnel up again";
            break;
        case EventKind::degraded:
            out += no ? "Tunnelen er svekket" : "Tunnel degraded";
            break;
        case EventKind::update:
            out += no ? "cloudflared er oppdatert" : "cloudflared updated";
            break;
        case EventKind::rollback:
            out += no ? "cloudflared er rullet tilbake" : "cloudflared rolled back";
            break;
        case EventKind::restore:
            out += no ? "cloudflared er satt tilbake" : "cloudflared restored";
            break;
        case EventKind::test:
            out += no ? "Testmelding" : "Test message";
            break;
    }
    return out;
}

}  // namespace tui::alerts
