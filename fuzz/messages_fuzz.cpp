// Every request parser of the lobby's message catalogue. The first byte picks the request tag,
// the second whether the packet carries a code (odd: the next four bytes), the rest is the body.
// A parse either fails with a MessageError or gives a record that keeps the parser's promises,
// and the replies built from what a client sent encode without an internal fault.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <variant>

#include "accounts.hpp"
#include "fuzz_support.hpp"
#include "lobby/fields.hpp"
#include "lobby/messages.hpp"

namespace {

// Reports a failed parse as true, after checking that its error has text. Callers write
// `refused(r) || condition`, so the short circuit keeps a failed result from being dereferenced;
// the call must stay on the left.
template <class T>
bool refused(const std::expected<T, MessageError>& parsed) {
    if (parsed) {
        return false;
    }
    fuzz::check(!parsed.error().to_string().empty(), "a refusal without text");
    return true;
}

// Empty counts: the parsers leave the name rules to the session.
bool visible(std::string_view bytes) {
    // Space (0x20) is excluded. A byte above 0x7F fails whether char is signed (negative, below
    // 0x21) or unsigned (above 0x7E).
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// A reply body must be a field list again.
void check_reply(const Packet& reply) {
    fuzz::check(Fields::parse(reply.body, kLobbyFieldLimits).has_value(), "a reply that is not a field list");
}

void dir(const Packet& p) { (void)refused(DirRequest::parse(p)); }
void addr(const Packet& p) {
    auto r = AddrRequest::parse(p);
    fuzz::check(refused(r) || !r->address.v6, "an addr request with an IPv6 address");
}
void skey(const Packet& p) {
    auto r = SkeyRequest::parse(p);
    fuzz::check(refused(r) || (r->key.size() >= 1 && r->key.size() <= 32), "a client key of the wrong size");
}
void news(const Packet& p) {
    auto r = NewsRequest::parse(p);
    // Configuration requests leave here, before the item is dereferenced below.
    if (refused(r) || r->is_configuration()) {
        return;
    }
    fuzz::check(*r->item <= 9, "a news item above 9");
    check_reply(NewsItemReply{*r->item, IpAddress::v4(0x7F000001), 13505, std::nullopt}.to_packet());
}
void sele(const Packet& p) {
    auto r = SeleRequest::parse(p);
    if (!refused(r)) {
        // The client's own pairs go back out, so whatever the parser accepts must also encode as a
        // field list.
        check_reply(SeleReply{r->pairs}.to_packet());
    }
}
void acct(const Packet& p) {
    auto r = AcctRequest::parse(p);
    fuzz::check(refused(r) || visible(r->name), "an account name that is not visible bytes");
}
void auth(const Packet& p) {
    auto r = AuthRequest::parse(p);
    if (refused(r)) {
        return;
    }
    if (const auto* login = std::get_if<PasswordLogin>(&r->form)) {
        fuzz::check(visible(login->name), "a login name that is not visible bytes");
    } else if (const auto* token = std::get_if<TokenLogin>(&r->form)) {
        fuzz::check(token->token.size() == 32, "a login token of the wrong size");
    } else {
        // `std::get` throws if the form holds anything but a CompanionLogin, so a new kind of
        // login needs its own branch above this one.
        const auto& companion = std::get<CompanionLogin>(r->form);
        fuzz::check(companion.token.size() == 32, "an owner's token of the wrong size");
        fuzz::check(companion.player >= 2 && companion.player <= 8, "a player number outside 2 to 8");
        // An absent name passes; a present one must satisfy the account-name parser, not just be
        // visible bytes.
        fuzz::check(!companion.desired_name || AccountName::parse(*companion.desired_name).has_value(),
                    "a desired name that is not an account name");
    }
}
void pers(const Packet& p) {
    auto r = PersRequest::parse(p);
    fuzz::check(refused(r) || visible(r->persona), "a persona that is not visible bytes");
}
void slst(const Packet& p) { (void)refused(SlstRequest::parse(p)); }
void hchk(const Packet& p) {
    if (!refused(HchkRequest::parse(p))) {
        check_reply(HchkRequest::reply());
    }
}
void rent(const Packet& p) { (void)refused(RentRequest::parse(p)); }
void ussv(const Packet& p) {
    auto r = UssvRequest::parse(p);
    if (refused(r)) {
        return;
    }
    // With both end iterators given, `std::equal` also compares lengths, so a shortened or padded
    // copy fails.
    fuzz::check(std::equal(r->bytes().begin(), r->bytes().end(), p.body.begin(), p.body.end()),
                "settings that are not the request's body");
    const Packet reply = UsldReply{*r}.to_packet();
    fuzz::check(reply.body == p.body, "stored settings not sent back unchanged");
}
void fget(const Packet& p) {
    auto r = FgetRequest::parse(p);
    // This tag is a value read from the request, not the packet's own tag.
    fuzz::check(refused(r) || (!r->tag.empty() && r->tag.size() <= 8), "a buddy list tag of the wrong size");
}
void fupr(const Packet& p) { (void)refused(FuprRequest::parse(p)); }
void ping(const Packet& p) { (void)refused(PingReply::parse(p)); }
void stats(const Packet& p) {
    auto r = StatsRequest::parse(p);
    if (!refused(r)) {
        // The tag is compared twice because one parser serves several tags: the record must keep
        // the one it arrived with, and the reply must repeat it.
        fuzz::check(r->tag == p.tag && r->reply().tag == p.tag, "a statistics reply with another tag");
    }
}

// Pairs a tag with the function that checks its parser. These functions return nothing; a broken
// promise is reported through `fuzz::check`.
struct Route {
    Tag tag;
    void (*parse)(const Packet&);
};

// The position in this table gives the first input byte its meaning: with 25 entries, byte 30
// picks index 5, "acct". Adding, removing or moving an entry makes saved inputs reach other
// parsers. "usld" shares the "rent" check, and the statistics tags share one function.
constexpr Route kRoutes[] = {
    {Tag("@dir"), dir},  {Tag("addr"), addr},  {Tag("skey"), skey},  {Tag("news"), news},
    {Tag("sele"), sele}, {Tag("acct"), acct},  {Tag("auth"), auth},  {Tag("pers"), pers},
    {Tag("slst"), slst}, {Tag("hchk"), hchk},  {Tag("rent"), rent},  {Tag("usld"), rent},
    {Tag("ussv"), ussv}, {Tag("fget"), fget},  {Tag("fupr"), fupr},  {Tag("~png"), ping},
    {Tag("rrlc"), stats}, {Tag("gelo"), stats}, {Tag("ocup"), stats}, {Tag("rrup"), stats},
    {Tag("evup"), stats}, {Tag("rvup"), stats}, {Tag("rrgt"), stats}, {Tag("pent"), stats},
    {Tag("zzzz"), stats},  // a tag that no statistics request has
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    // The modulo maps any byte value to a valid index. This byte must be read before the packet is
    // built, since both draw on the same reader.
    const Route& route = kRoutes[input.byte() % std::size(kRoutes)];
    route.parse(fuzz::request_packet(input, route.tag));
    // A refused request is a normal outcome and also ends here.
    return 0;
}
