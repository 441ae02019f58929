// The web server's table of open connections, shared out by kind of client so that no kind can
// take the room of another: connections from this computer, from logged-in clients of other
// computers, and from clients of other computers that are not logged in (yet) each have a share
// of their own. The last kind may also hold only a few connections per address, and a new one of
// that kind that finds its share full takes the place of the oldest one that only waits for a
// request. A connection changes kind when its requests show a login (or the login ends).
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace halvora::web {

enum class ConnectionKind { local, logged_in, other };

// The key under which connections of one address are counted: the address itself, for IPv6 its
// /64 network (one computer commonly holds many addresses of its network).
std::string address_group(const std::string& address);

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  struct Limits {
    int local = 0;
    int logged_in = 0;
    int other = 0;
    int other_per_address = 0;
  };

  struct Entry;

  // One connection's place; given back when the slot is destroyed. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

    explicit operator bool() const { return static_cast<bool>(entry_); }
    ConnectionKind kind() const;
    // Moves the connection to the share of `kind`; false when that share (or, for `other`, its
    // address) is full, and it then stays where it was.
    bool move_to(ConnectionKind kind);
    // While waiting for a request, a connection of kind `other` may give its place to a newer
    // one; `close` (called from the thread that takes the place, without any lock held) then
    // closes it. Without a `close` the connection is never displaced.
    void set_waiting(bool waiting);
    void on_displaced(std::function<void()> close);

   private:
    friend class ConnectionTable;
    Slot(std::shared_ptr<ConnectionTable> table, std::shared_ptr<Entry> entry)
        : table_(std::move(table)), entry_(std::move(entry)) {}
    void release();

    std::shared_ptr<ConnectionTable> table_;
    std::shared_ptr<Entry> entry_;
  };

  static std::shared_ptr<ConnectionTable> create(Limits limits);

  // A place for a new connection of `kind` from `address`; an empty slot when there is none.
  Slot take(ConnectionKind kind, const std::string& address);

  int count(ConnectionKind kind) const;

 private:
  explicit ConnectionTable(Limits limits) : limits_(limits) {}
  int limit(ConnectionKind kind) const;
  // True when an address group holds all the connections of kind `other` it may. Call with the
  // lock held.
  bool group_full(const std::string& group) const;
  // Counts the entry in under `kind`; false when there is no room. Call with the lock held.
  bool enter(const std::shared_ptr<Entry>& entry, ConnectionKind kind);
  void leave(Entry& entry);
  // The oldest waiting connection of kind `other` that can be displaced, taken out of the table;
  // nullptr when there is none. Call with the lock held.
  std::shared_ptr<Entry> displace_oldest();

  const Limits limits_;
  mutable std::mutex mutex_;
  int counts_[3] = {0, 0, 0};
  std::map<std::string, int> other_per_group_;
  std::list<std::shared_ptr<Entry>> others_;  // connections of kind `other`, oldest first
};

}  // namespace halvora::web
