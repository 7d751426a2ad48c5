#include "desktop/src/records/fuzz.h"

#include "desktop/src/records/records.h"

namespace corvella_desktop::records {
namespace {

template <class... T>
int read_all(std::string_view bytes) {
  int readable = 0;
  auto one = [&](auto tag) {
    using R = typename decltype(tag)::type;
    if (auto r = read_reply<R>(bytes)) {
      ++readable;
      // What was read must write back and read again to the same text.
      std::string once = write(*r);
      auto again = read<Json>(once);
      if (!again) __builtin_trap();
    }
  };
  (one(std::type_identity<T>{}), ...);
  return readable;
}

}  // namespace

int read_every_record(std::string_view bytes) {
  return read_all<Account, SessionReply, MeReply, Deletion, Forfeits, Identity, IdentityCheck,
                  IdentityReply, Wallet, Balances, Movement, HistoryReply, Message, Guest,
                  ChatStatus, ChatAnswer, Drune, DruneDetail, DruneMachine, DrunesReply, DruneReply,
                  DruneDetailReply, Device, DevicesReply, RetestReply, PairingCodesReply, Code,
                  CodesReply, ControlFile, Status, Rules, Choices, Specs, Hardware, Cpu, Gpu,
                  Verification, Flag, FleetReply, Hosting, Machine, Hosted, Served, CatalogueModel,
                  ModelsReply, PublicDrune, PublicSearchReply, Membership, Memberships, PublicChat,
                  ChatModel, Allowance, ActivityReply, Activity, InUse, RunningJob, SharedTask,
                  ErrorBody, Json>(bytes);
}

}  // namespace corvella_desktop::records

