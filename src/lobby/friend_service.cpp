#include "lobby/friend_service.hpp"

#include <stdexcept>

// Interface first; the bodies follow.

Refusal Refusal::from(const FriendError&) { return Refusal{Kind::NotAllowed}; }
Tag Refusal::code() const { return kind == Kind::UnknownName ? Tag("miss") : Tag("invp"); }

FriendService::FriendService(std::shared_ptr<AccountStore> accounts, std::shared_ptr<FriendStore> friends,
                             std::shared_ptr<FriendActivity> activity, std::shared_ptr<Mailboxes> mailboxes)
    : accounts_(std::move(accounts)), friends_(std::move(friends)), activity_(std::move(activity)),
      mailboxes_(std::move(mailboxes)) {}

FriendService FriendService::with_observer(std::shared_ptr<PresenceObserver> observer) const {
    FriendService copy = *this;
    copy.observer_ = std::move(observer);
    return copy;
}

bool FriendService::is_buddy_request(Tag tag) {
    return tag == Tag("fget") || tag == Tag("fupd") || tag == Tag("fflu") || tag == Tag("fupr");
}

std::expected<std::vector<Packet>, Rejection> FriendService::handle(UserId, const Packet&) const { return {}; }
void FriendService::sign_on(UserId) const {}
void FriendService::sign_off(UserId) const {}
std::vector<Packet> FriendService::list(UserId) const { return {}; }
Packet FriendService::update(UserId, const FupdRequest&) const { return Packet{Tag("fupd"), kZeroCode, Fields().encode()}; }
Packet FriendService::flags(UserId, const FfluRequest&) const { return Packet{Tag("fflu"), kZeroCode, Fields().encode()}; }
Packet FriendService::set_presence(UserId, Presence) const { return Packet{Tag("fupr"), kZeroCode, Fields().encode()}; }
std::vector<FriendView> FriendService::overview(UserId) const { return {}; }
std::expected<RequestOutcome, FriendError> FriendService::request_quietly(UserId, UserId) const { return RequestOutcome::Unchanged; }
std::expected<bool, FriendError> FriendService::accept(UserId, UserId) const { return false; }
std::expected<bool, FriendError> FriendService::remove(UserId, UserId) const { return false; }
std::expected<void, FriendError> FriendService::block(UserId, UserId) const { return {}; }
void FriendService::refresh(UserId) const {}
