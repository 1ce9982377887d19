// The keys of the host's database that the setup services "ServiceRegistry" and
// "SyncManager" write and read, all in one directory. A host program reads them
// after a serving step and sets kPartPort for the next "RegisterParticipant".
#pragma once

namespace qorrpc::wrap::setup_keys {

inline constexpr char kDirectory[] = "/direct-setup";
// The setup method called last ("RegisterServiceProvider", "FatalError", ...).
inline constexpr char kMethod[] = "/direct-setup/method";
// What "RegisterServiceProvider" was told: a string and an int.
inline constexpr char kHost[] = "/direct-setup/host";
inline constexpr char kPort[] = "/direct-setup/port";
// The int the host sets aside for the next "RegisterParticipant", which takes it.
inline constexpr char kPartPort[] = "/direct-setup/part-port";
// The string "FatalError" was given.
inline constexpr char kMessage[] = "/direct-setup/message";

}  // namespace qorrpc::wrap::setup_keys
