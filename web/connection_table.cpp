/*
 * Hands out places for connections under a limit per kind and takes them back. take() builds an
 * Entry, counts it in through enter() and wraps it in a Slot; leave() undoes what enter() did, so
 * counts_, other_per_group_ and others_ stay in step. One mutex guards these and the entries in
 * use, and enter(), leave() and displace_oldest() expect it to be held. An entry that was
 * displaced or released is marked gone, so it is not counted out twice.
 */
#include "web/connection_table.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace halvora::web {

struct ConnectionTable::Entry {
  ConnectionKind kind = ConnectionKind::other;
  std::string group;
  bool waiting = true;
  bool gone = false;  // displaced or released: counted nowhere any more
  std::function<void()> close;
  std::list<std::shared_ptr<Entry>>::iterator position;  // in others_, while of kind `other`
};

// Text that does not parse as IPv6, plain IPv4 included, is returned unchanged. An IPv4-mapped
// address becomes the IPv4 text of its last 4 bytes, so both spellings share one count.
std::string address_group(const std::string& address) {
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

std::shared_ptr<ConnectionTable> ConnectionTable::create(Limits limits) {
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(limits));
}

int ConnectionTable::limit(ConnectionKind kind) const {
  switch (kind) {
    case ConnectionKind::local:
      return limits_.local;
    case ConnectionKind::logged_in:
      return limits_.logged_in;
    case ConnectionKind::other:
      return limits_.other;
  }
  return 0;
}

int ConnectionTable::count(ConnectionKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_[static_cast<int>(kind)];
}

// A limit of zero or less makes every group full, so no connection of kind `other` gets in.
bool ConnectionTable::group_full(const std::string& group) const {
  auto it = other_per_group_.find(group);
  return limits_.other_per_address <= 0 ||
         (it != other_per_group_.end() && it->second >= limits_.other_per_address);
}

// Both limits are tested before anything changes, so a false result leaves the table and the entry
// untouched.
bool ConnectionTable::enter(const std::shared_ptr<Entry>& entry, ConnectionKind kind) {
  int& count = counts_[static_cast<int>(kind)];
  if (count >= limit(kind)) return false;
  if (kind == ConnectionKind::other) {
    if (group_full(entry->group)) return false;
    ++other_per_group_[entry->group];
    entry->position = others_.insert(others_.end(), entry);
  }
  ++count;
  entry->kind = kind;
  return true;
}

void ConnectionTable::leave(Entry& entry) {
  --counts_[static_cast<int>(entry.kind)];
  if (entry.kind != ConnectionKind::other) return;
  auto it = other_per_group_.find(entry.group);
  // Dropping a group at zero keeps the map from growing with addresses that have no connection
  // left.
  if (it != other_per_group_.end() && --it->second <= 0) other_per_group_.erase(it);
  others_.erase(entry.position);
}

std::shared_ptr<ConnectionTable::Entry> ConnectionTable::displace_oldest() {
  for (const auto& entry : others_) {
    if (!entry->waiting || !entry->close) continue;
    // This copy is needed because leave() erases the list node that `entry` refers to.
    std::shared_ptr<Entry> victim = entry;
    leave(*victim);
    victim->gone = true;
    return victim;
  }
  return nullptr;
}

ConnectionTable::Slot ConnectionTable::take(ConnectionKind kind, const std::string& address) {
  auto entry = std::make_shared<Entry>();
  entry->group = address_group(address);
  std::function<void()> close_displaced;
  bool placed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    placed = enter(entry, kind);
    // A connection not logged in (yet) that finds its kind's share full, though its address
    // still has room, takes the place of the oldest one that only waits.
    if (!placed && kind == ConnectionKind::other && !group_full(entry->group)) {
      // With a limit of 2 and two waiting connections, the count goes from 2 to 1 here and back to
      // 2 in enter().
      if (auto victim = displace_oldest()) {
        close_displaced = std::move(victim->close);
        placed = enter(entry, kind);
      }
    }
  }
  // Runs after the lock is dropped, since a callback that releases a Slot locks the same mutex.
  if (close_displaced) close_displaced();
  if (!placed) return {};
  return Slot(shared_from_this(), std::move(entry));
}

ConnectionTable::Slot::Slot(Slot&& other) noexcept { *this = std::move(other); }

ConnectionTable::Slot& ConnectionTable::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

ConnectionTable::Slot::~Slot() { release(); }

void ConnectionTable::Slot::release() {
  if (!entry_) return;
  {
    std::lock_guard<std::mutex> lock(table_->mutex_);
    if (!entry_->gone) {
      table_->leave(*entry_);
      entry_->gone = true;
    }
    entry_->close = nullptr;
  }
  // The lock's block has ended by now, because dropping table_ may destroy the table together with
  // its mutex.
  entry_.reset();
  table_.reset();
}

ConnectionKind ConnectionTable::Slot::kind() const {
  std::lock_guard<std::mutex> lock(table_->mutex_);
  return entry_->kind;
}

// Needs a non-empty slot. The lock is held throughout, so nobody can take the old place before a
// failed move returns to it; for `other`, that return puts the entry at the newest end of others_.
bool ConnectionTable::Slot::move_to(ConnectionKind kind) {
  std::lock_guard<std::mutex> lock(table_->mutex_);
  if (entry_->gone) return false;
  const ConnectionKind was = entry_->kind;
  if (kind == was) return true;
  table_->leave(*entry_);
  if (table_->enter(entry_, kind)) return true;
  table_->enter(entry_, was);  // the room it just left
  return false;
}

void ConnectionTable::Slot::set_waiting(bool waiting) {
  std::lock_guard<std::mutex> lock(table_->mutex_);
  entry_->waiting = waiting;
}

void ConnectionTable::Slot::on_displaced(std::function<void()> close) {
  std::lock_guard<std::mutex> lock(table_->mutex_);
  entry_->close = std::move(close);
}

}  // namespace halvora::web
