// libqorrpc is made of the layers' object files (not their archives), so that
// every class a host program may use is in it even where the wrapper itself
// does not use it.
// Only the classes marked QORRPC_API are visible outside; the transport and the
// RPC core stay hidden. This unit gives the library target a source of its own.
