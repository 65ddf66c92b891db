// Core Audio on the simulated machine: render and capture endpoints, the
// sessions on them with their mute state, notifications, and the references
// each process holds to the device enumerator and session controls (counted
// per process, so a test sees what was never released or released twice). Changes made
// through the admin functions (in any process) are events of a table that a
// thread of each process with registered clients polls every 20 ms, calling
// the clients on that thread as Windows calls them on threads of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/sim/audio_admin.hpp"
#include "platform/utf16.hpp"
#include "sim/facilities.hpp"
#include "sim/machine_impl.hpp"

namespace platform::sim {

namespace {

// Passed with the calls of SimAudio; kAudioTables spells the same name out, so the two must change
// together.
constexpr std::string_view kAudioFacility = "audio";
constexpr auto kAudioPollInterval = std::chrono::milliseconds(20);

// IF NOT EXISTS lets the script run on a database that already has the tables. AUTOINCREMENT keeps
// SQLite from reusing a number: a session's object never comes back for another session, and event
// ids only grow, which the poller's "id > last" query depends on. Volume is kept in whole
// thousandths, so 0.5 is stored as 500.
constexpr std::string_view kAudioSchema = R"sql(
CREATE TABLE IF NOT EXISTS audio_devices (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, flow INTEGER NOT NULL, list_order INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS audio_sessions (
  object INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL, instance_id TEXT NOT NULL,
  display_name TEXT NOT NULL, process_id INTEGER NOT NULL, muted INTEGER NOT NULL, volume_per_mille INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS audio_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, device_id TEXT NOT NULL,
  object INTEGER NOT NULL DEFAULT 0, reason INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS audio_references (
  process_id INTEGER NOT NULL, subject TEXT NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (process_id, subject));
)sql";

constexpr std::string_view kAudioTableNames[] = {"audio_devices", "audio_sessions", "audio_events", "audio_references"};
constexpr std::string_view kEnumeratorSubject = "device enumerator";

constexpr const char* kSpeakers = "{0.0.0.00000000}.{5f3a8c21-7e4b-4d19-9a62-1c0b8e7f2d45}";
constexpr const char* kMicrophone = "{0.0.1.00000000}.{b2d4e6f8-1a3c-4e5f-8b7d-9c0e2f4a6b81}";

// Starts the machine with one endpoint of flow 0 and one of flow 1, the numbers DataFlow is cast
// to and from. No event is posted, so these two are found by enumeration and are not announced to
// clients.
void seed_audio(Db& db, const std::filesystem::path&) {
  db.query("INSERT INTO audio_devices(id, name, flow, list_order) VALUES (?1, ?2, 0, 1), (?3, ?4, 1, 2)")
      .args(kSpeakers, "Speakers (Realtek(R) Audio)", kMicrophone, "Microphone Array (Realtek(R) Audio)")
      .run();
}

// Callers write the event in the same database body as the change it reports. Device events leave
// object and reason at 0; a session's creation sets the object, and its disconnection sets both.
void post_event(Db& db, std::string_view kind, std::string_view device_id, std::int64_t object = 0, int reason = 0) {
  db.query("INSERT INTO audio_events(kind, device_id, object, reason) VALUES (?1, ?2, ?3, ?4)")
      .args(kind, device_id, object, reason)
      .run();
}

// The answer for a session whose row is gone, and for listing the sessions of an unknown device.
OsError invalidated() { return OsError(kAudclntEDeviceInvalidated); }

// Key of a session in audio_references, such as "session 7", and also the subject of the calls
// made on it. Adding and dropping a reference must build it the same way, or the counts would not
// meet.
std::string session_subject(AudioSession session) { return fmt::format("session {}", session.value); }

// The first reference inserts a row with count 1 and later ones raise it. The conflict clause
// rests on the table's primary key of process and subject.
void add_reference(Db& db, Dword pid, std::string_view subject) {
  db.query(R"sql(INSERT INTO audio_references(process_id, subject, count) VALUES (?1, ?2, 1)
                 ON CONFLICT(process_id, subject) DO UPDATE SET count = count + 1)sql")
      .args(pid, subject)
      .run();
}

// ERROR_INVALID_HANDLE when the process holds no reference to `subject`.
OsResult<void> drop_reference(Db& db, Dword pid, std::string_view subject) {
  // The "count > 0" condition keeps a count from going negative and leaves no changed row when
  // nothing is held. changes() has to be read before the DELETE below, which would replace its
  // value.
  db.query("UPDATE audio_references SET count = count - 1 WHERE process_id = ?1 AND subject = ?2 AND count > 0")
      .args(pid, subject)
      .run();
  if (db.changes() == 0) return os_fail(kErrorInvalidHandle);
  // A row that reaches zero is removed, so the table lists only what is still held. After two
  // adds, two drops succeed and a third fails.
  db.query("DELETE FROM audio_references WHERE process_id = ?1 AND subject = ?2 AND count = 0")
      .args(pid, subject)
      .run();
  return {};
}

// A copied row of audio_events, so that clients can be called after the database body that read it
// has ended.
struct Event {
  std::int64_t id;
  std::string kind;
  std::string device_id;
  std::uint64_t object;
  int reason;
};

// The audio calls as one process sees them. Devices, sessions, mute state and reference counts
// live in the machine's database and are shared by its processes, while the registered clients
// live in this object's lists. Events link the two: the poller thread reads new rows and calls the
// clients that match.
class SimAudio final : public Audio {
 public:
  explicit SimAudio(std::shared_ptr<Machine> machine) : machine_(std::move(machine)) {}
  ~SimAudio() override {
    // Set before the join, because poll leaves its loop only on seeing it. The join can last for
    // the rest of a sleep and for client calls still under way.
    stop_ = true;
    if (poller_.joinable()) {
      if (poller_.get_id() == std::this_thread::get_id()) poller_.detach();
      else poller_.join();
    }
  }

  // Creates no object: each call only adds one to this process's count, to be matched by one
  // release_device_enumerator.
  OsResult<void> create_device_enumerator() override {
    return machine_->impl().call<void>(kAudioFacility, "CoCreateInstance", "MMDeviceEnumerator", "",
                                       [&](Db& db) -> OsResult<void> {
                                         add_reference(db, pid(), kEnumeratorSubject);
                                         return {};
                                       });
  }

  OsResult<void> release_device_enumerator() override { return release(std::string(kEnumeratorSubject)); }
  OsResult<void> release_session(AudioSession session) override { return release(session_subject(session)); }

  // state_mask appears only in the call's text. The table holds no device state, so the endpoints
  // of the flow are returned whatever the mask, in list order.
  OsResult<std::vector<std::u16string>> enum_audio_endpoints(DataFlow flow, Dword state_mask) override {
    using Out = std::vector<std::u16string>;
    return machine_->impl().call<Out>(
        kAudioFacility, "EnumAudioEndpoints", "",
        fmt::format("flow {} mask 0x{:x}", static_cast<int>(flow), state_mask), [&](Db& db) -> OsResult<Out> {
          Out out;
          auto q = db.query("SELECT id FROM audio_devices WHERE flow = ?1 ORDER BY list_order");
          q.args(static_cast<int>(flow));
          while (q.step()) out.push_back(to_utf16(q.text(0)));
          return out;
        });
  }

  // The list is not checked for duplicates: a client registered twice is called twice per event
  // and needs two unregistrations. A registration that joins a running poller may still be handed
  // an event posted shortly before it, if the poller had not read that yet.
  OsResult<void> register_endpoint_notification(std::shared_ptr<EndpointNotificationClient> client) override {
    return call_void("RegisterEndpointNotificationCallback", "", [&](Db& db) -> OsResult<void> {
      std::lock_guard lock(mutex_);
      endpoint_clients_.push_back(std::move(client));
      start_polling(db);
      return {};
    });
  }

  // Stops later deliveries, but one already under way works on its own copy of the list, so the
  // client can still be called after this returns.
  OsResult<void> unregister_endpoint_notification(const std::shared_ptr<EndpointNotificationClient>& client) override {
    return call_void("UnregisterEndpointNotificationCallback", "", [&](Db&) -> OsResult<void> {
      std::lock_guard lock(mutex_);
      return erase_one(endpoint_clients_, client);
    });
  }

  // An unknown id gives kErrorNotFound here, while get_sessions answers it with the invalidated
  // error.
  OsResult<DataFlow> get_device_data_flow(std::u16string_view device_id) override {
    auto id = from_utf16_lossy(device_id);
    return machine_->impl().call<DataFlow>(kAudioFacility, "GetDevice", id, "", [&](Db& db) -> OsResult<DataFlow> {
      auto q = db.query("SELECT flow FROM audio_devices WHERE id = ?1");
      if (!q.args(id).step()) return os_fail(kErrorNotFound);
      return static_cast<DataFlow>(q.integer(0));
    });
  }

  OsResult<std::vector<AudioSession>> get_sessions(std::u16string_view device_id) override {
    using Out = std::vector<AudioSession>;
    auto id = from_utf16_lossy(device_id);
    return machine_->impl().call<Out>(kAudioFacility, "GetSessionEnumerator", id, "", [&](Db& db) -> OsResult<Out> {
      if (!db.query("SELECT 1 FROM audio_devices WHERE id = ?1").args(id).step()) return std::unexpected(invalidated());
      Out out;
      auto q = db.query("SELECT object FROM audio_sessions WHERE device_id = ?1 ORDER BY object");
      q.args(id);
      while (q.step()) out.push_back(AudioSession{static_cast<std::uint64_t>(q.integer(0))});
      // Ends the SELECT before the same database is written to below.
      q.reset();
      // Each session handed out counts as one reference, to be given back through release_session.
      // Listing the same session twice takes two.
      for (auto session : out) add_reference(db, pid(), session_subject(session));
      return out;
    });
  }

  OsResult<void> register_session_notification(std::u16string_view device_id,
                                               std::shared_ptr<SessionNotificationClient> client) override {
    auto id = from_utf16_lossy(device_id);
    return call_void("RegisterSessionNotification", id, [&](Db& db) -> OsResult<void> {
      std::lock_guard lock(mutex_);
      // Keyed by the UTF-8 id, the form in which events carry it. The device is not looked up, so
      // an id without a row is accepted too.
      session_clients_[id].push_back(std::move(client));
      start_polling(db);
      return {};
    });
  }

  OsResult<void> unregister_session_notification(std::u16string_view device_id,
                                                 const std::shared_ptr<SessionNotificationClient>& client) override {
    auto id = from_utf16_lossy(device_id);
    return call_void("UnregisterSessionNotification", id, [&](Db&) -> OsResult<void> {
      std::lock_guard lock(mutex_);
      // Indexing makes an empty list for an id not seen before, and erase_one then reports
      // kErrorNotFound.
      return erase_one(session_clients_[id], client);
    });
  }

  OsResult<std::u16string> get_session_instance_identifier(AudioSession session) override {
    return session_text(session, "GetSessionInstanceIdentifier", "instance_id");
  }
  OsResult<std::u16string> get_display_name(AudioSession session) override {
    return session_text(session, "GetDisplayName", "display_name");
  }

  OsResult<Dword> get_process_id(AudioSession session) override {
    return machine_->impl().call<Dword>(kAudioFacility, "GetProcessId", subject(session), "",
                                        [&](Db& db) -> OsResult<Dword> {
                                          auto q = db.query("SELECT process_id FROM audio_sessions WHERE object = ?1");
                                          if (!q.args(static_cast<std::int64_t>(session.value)).step())
                                            return std::unexpected(invalidated());
                                          return static_cast<Dword>(q.integer(0));
                                        });
  }

  OsResult<void> register_session_events(AudioSession session, std::shared_ptr<SessionEventsClient> client) override {
    return call_void("RegisterAudioSessionNotification", subject(session), [&](Db& db) -> OsResult<void> {
      // A client of a session already gone would wait for an event that is past, so it is refused
      // before being stored.
      if (!exists(db, session)) return std::unexpected(invalidated());
      std::lock_guard lock(mutex_);
      events_clients_[session.value].push_back(std::move(client));
      start_polling(db);
      return {};
    });
  }

  // Does not ask for the session to exist: its row is deleted on disconnection, and the client
  // must still be removable afterwards.
  OsResult<void> unregister_session_events(AudioSession session,
                                           const std::shared_ptr<SessionEventsClient>& client) override {
    return call_void("UnregisterAudioSessionNotification", subject(session), [&](Db&) -> OsResult<void> {
      std::lock_guard lock(mutex_);
      return erase_one(events_clients_[session.value], client);
    });
  }

  // Reads the shared table on each call, so a mute set by another process or by the admin function
  // shows without any notification.
  OsResult<bool> get_mute(AudioSession session) override {
    return machine_->impl().call<bool>(kAudioFacility, "GetMute", subject(session), "", [&](Db& db) -> OsResult<bool> {
      auto q = db.query("SELECT muted FROM audio_sessions WHERE object = ?1");
      if (!q.args(static_cast<std::int64_t>(session.value)).step()) return std::unexpected(invalidated());
      return q.integer(0) != 0;
    });
  }

  OsResult<void> set_mute(AudioSession session, bool mute) override {
    return machine_->impl().call<void>(kAudioFacility, "SetMute", subject(session), mute ? "mute" : "unmute",
                                       [&](Db& db) -> OsResult<void> {
                                         // An UPDATE that matches no row succeeds in SQL, so a
                                         // missing session has to be found first. No event is
                                         // posted for a mute change.
                                         if (!exists(db, session)) return std::unexpected(invalidated());
                                         db.query("UPDATE audio_sessions SET muted = ?1 WHERE object = ?2")
                                             .args(mute ? 1 : 0, static_cast<std::int64_t>(session.value))
                                             .run();
                                         return {};
                                       });
  }

 private:
  static std::string subject(AudioSession session) { return session_subject(session); }
  // The process whose references are counted, the same one for the calling threads and the poller.
  Dword pid() const { return machine_->impl().pid; }

  // Shared by the enumerator and the sessions, which differ only in their subject string. Works
  // for a session already disconnected, since only the reference count is looked at.
  OsResult<void> release(const std::string& subject) {
    return call_void("IUnknown::Release", subject, [&](Db& db) { return drop_reference(db, pid(), subject); });
  }

  static bool exists(Db& db, AudioSession session) {
    return db.query("SELECT 1 FROM audio_sessions WHERE object = ?1")
        .args(static_cast<std::int64_t>(session.value))
        .step();
  }

  // Compares pointers, not contents, and removes just the first match, so one call undoes one
  // registration.
  template <class T>
  static OsResult<void> erase_one(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& client) {
    auto it = std::find(list.begin(), list.end(), client);
    if (it == list.end()) return os_fail(kErrorNotFound);
    list.erase(it);
    return {};
  }

  // For calls that return no value and have no detail text to pass on.
  template <class Body>
  OsResult<void> call_void(std::string_view operation, const std::string& subject, Body&& body) {
    return machine_->impl().call<void>(kAudioFacility, operation, subject, "", std::forward<Body>(body));
  }

  OsResult<std::u16string> session_text(AudioSession session, std::string_view operation, std::string_view column) {
    return machine_->impl().call<std::u16string>(
        kAudioFacility, operation, subject(session), "", [&](Db& db) -> OsResult<std::u16string> {
          // A column name cannot be bound as a parameter, so it is put into the statement's text.
          // `column` must therefore stay a literal chosen in this class, never a caller's input.
          auto q = db.query(fmt::format("SELECT {} FROM audio_sessions WHERE object = ?1", column));
          if (!q.args(static_cast<std::int64_t>(session.value)).step()) return std::unexpected(invalidated());
          return to_utf16(q.text(0));
        });
  }

  // Under mutex_: the first registration starts the poller at the events so far.
  void start_polling(Db& db) {
    // Joinable from the first start until the destructor, so there is one thread per object. It
    // keeps running when the last client is unregistered.
    if (poller_.joinable()) return;
    // With events up to 7 in the table, the first one delivered is 8; an empty table gives 0.
    // last_event_ is written before the thread exists, so the poller can use it without a lock
    // from then on.
    auto q = db.query("SELECT COALESCE(MAX(id), 0) FROM audio_events");
    last_event_ = q.step() ? q.integer(0) : 0;
    poller_ = std::thread([this] { poll(); });
  }

  void poll() {
    while (!stop_) {
      // A failed read leaves last_event_ as it was, so the same events are asked for again in the
      // next round.
      auto events = machine_->impl().admin<std::vector<Event>>([&](Db& db) -> OsResult<std::vector<Event>> {
        std::vector<Event> out;
        auto q = db.query("SELECT id, kind, device_id, object, reason FROM audio_events WHERE id > ?1 ORDER BY id");
        q.args(last_event_);
        while (q.step())
          out.push_back({q.integer(0), q.text(1), q.text(2), static_cast<std::uint64_t>(q.integer(3)),
                         static_cast<int>(q.integer(4))});
        return out;
      });
      if (events)
        for (const auto& e : *events) {
          // Moves on for every event, also when no client is registered for it, so that the next
          // query starts after it.
          last_event_ = e.id;
          deliver(e);
        }
      std::this_thread::sleep_for(kAudioPollInterval);
    }
  }

  // Picks the clients by the event's kind and calls them on the poller thread. Each branch copies
  // its list under the lock and unlocks before the first call: a client may then register or
  // unregister from inside its callback without blocking on mutex_, and the copied pointers keep
  // it alive until the calls are done.
  void deliver(const Event& e) {
    std::unique_lock lock(mutex_);
    if (e.kind == "device_added" || e.kind == "device_removed") {
      auto clients = endpoint_clients_;
      lock.unlock();
      for (const auto& c : clients) {
        if (e.kind == "device_added") c->on_device_added(to_utf16(e.device_id));
        else c->on_device_removed(to_utf16(e.device_id));
      }
    } else if (e.kind == "session_created") {
      auto clients = session_clients_[e.device_id];
      lock.unlock();
      for (const auto& c : clients) {
        // Each client is handed a reference of its own.
        AudioSession session{e.object};
        // Counted before the callback, so the client can release the session while still inside
        // it. Two clients make two references.
        auto held = machine_->impl().admin<void>([&](Db& db) -> OsResult<void> {
          add_reference(db, pid(), session_subject(session));
          return {};
        });
        // Without a counted reference the client's later release would fail, so it is not called.
        if (held) c->on_session_created(session);
      }
    } else if (e.kind == "session_disconnected") {
      // The list stays in the map after the disconnection until the clients are unregistered.
      auto clients = events_clients_[e.object];
      lock.unlock();
      for (const auto& c : clients) c->on_session_disconnected(static_cast<DisconnectReason>(e.reason));
    }
  }

  std::shared_ptr<Machine> machine_;
  // Guards the three client lists and the start of the poller. Registration takes it inside a
  // database body, so deliver must let go of it before its own database call, or the two would be
  // taken in opposite orders.
  std::mutex mutex_;
  std::vector<std::shared_ptr<EndpointNotificationClient>> endpoint_clients_;
  std::map<std::string, std::vector<std::shared_ptr<SessionNotificationClient>>> session_clients_;
  // Keyed by session object, which suits a map that outlives the row because the numbers are not
  // reused.
  std::map<std::uint64_t, std::vector<std::shared_ptr<SessionEventsClient>>> events_clients_;
  std::int64_t last_event_ = 0;  // the poller's own after start
  // Atomic because the destructor writes it while the poller reads it without the mutex.
  std::atomic<bool> stop_{false};
  std::thread poller_;
};

}  // namespace

// What the machine needs to create, name and first fill the audio tables.
const FacilityTables kAudioTables{
    .facility = "audio",
    .create_sql = kAudioSchema,
    .tables = kAudioTableNames,
    .seed = seed_audio,
};

// Starts no thread; that waits for the first registration of a client.
std::shared_ptr<Audio> make_sim_audio(std::shared_ptr<Machine> machine) {
  return std::make_shared<SimAudio>(std::move(machine));
}

}  // namespace platform::sim

namespace platform::sim::admin {

OsResult<std::vector<AudioDeviceRecord>> audio_devices(Machine& machine) {
  using Out = std::vector<AudioDeviceRecord>;
  return machine.impl().admin<Out>([](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query("SELECT id, name, flow FROM audio_devices ORDER BY list_order");
    while (q.step()) out.push_back({q.text(0), q.text(1), static_cast<DataFlow>(q.integer(2))});
    return out;
  });
}

// The new device goes to the end of the list: after the two seeded ones it gets list_order 3, and
// in an empty table 1. An id already present is refused before anything is written or posted.
OsResult<void> add_audio_device(Machine& machine, const AudioDeviceRecord& d) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    if (db.query("SELECT 1 FROM audio_devices WHERE id = ?1").args(d.id).step()) return os_fail(kErrorAlreadyExists);
    db.query(R"sql(INSERT INTO audio_devices(id, name, flow, list_order)
                   VALUES (?1, ?2, ?3, (SELECT COALESCE(MAX(list_order), 0) + 1 FROM audio_devices)))sql")
        .args(d.id, d.name, static_cast<int>(d.flow))
        .run();
    post_event(db, "device_added", d.id);
    return {};
  });
}

OsResult<void> remove_audio_device(Machine& machine, const std::string& device_id) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    if (!db.query("SELECT 1 FROM audio_devices WHERE id = ?1").args(device_id).step()) return os_fail(kErrorNotFound);
    db.query("DELETE FROM audio_devices WHERE id = ?1").args(device_id).run();
    // The device's sessions go with it, but only device_removed is posted, not a disconnection for
    // each. References to those sessions stay counted until their processes release them.
    db.query("DELETE FROM audio_sessions WHERE device_id = ?1").args(device_id).run();
    post_event(db, "device_removed", device_id);
    return {};
  });
}

OsResult<std::vector<AudioSessionRecord>> audio_sessions(Machine& machine) {
  using Out = std::vector<AudioSessionRecord>;
  return machine.impl().admin<Out>([](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query(R"sql(SELECT object, device_id, instance_id, display_name, process_id, muted, volume_per_mille
                            FROM audio_sessions ORDER BY object)sql");
    // Turns the stored forms back into the record's: 500 becomes a volume of 0.5, and a non-zero
    // muted becomes true.
    while (q.step())
      out.push_back({static_cast<std::uint64_t>(q.integer(0)), q.text(1), q.text(2), q.text(3),
                     static_cast<Dword>(q.integer(4)), q.integer(5) != 0, static_cast<double>(q.integer(6)) / 1000.0});
    return out;
  });
}

// Returns the object number the database assigns; one set in the record is not used. The volume is
// rounded to the nearest thousandth, so a product that falls just short of a whole number does not
// lose one.
OsResult<std::uint64_t> add_audio_session(Machine& machine, const AudioSessionRecord& s) {
  return machine.impl().admin<std::uint64_t>([&](Db& db) -> OsResult<std::uint64_t> {
    if (!db.query("SELECT 1 FROM audio_devices WHERE id = ?1").args(s.device_id).step()) return os_fail(kErrorNotFound);
    db.query(R"sql(INSERT INTO audio_sessions(device_id, instance_id, display_name, process_id, muted, volume_per_mille)
                   VALUES (?1, ?2, ?3, ?4, ?5, ?6))sql")
        .args(s.device_id, s.instance_id, s.display_name, s.process_id, s.muted ? 1 : 0,
              static_cast<std::int64_t>(std::llround(s.volume * 1000.0)))
        .run();
    // Must be read before post_event, whose own insert would replace it with the event's id.
    auto object = db.last_insert_rowid();
    post_event(db, "session_created", s.device_id, object);
    return static_cast<std::uint64_t>(object);
  });
}

OsResult<void> disconnect_audio_session(Machine& machine, std::uint64_t object, DisconnectReason reason) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    auto q = db.query("SELECT device_id FROM audio_sessions WHERE object = ?1");
    if (!q.args(static_cast<std::int64_t>(object)).step()) return os_fail(kErrorNotFound);
    // Read while the row still exists, since the event posted after the delete needs the device
    // id.
    auto device = q.text(0);
    q.reset();
    db.query("DELETE FROM audio_sessions WHERE object = ?1").args(static_cast<std::int64_t>(object)).run();
    post_event(db, "session_disconnected", device, static_cast<std::int64_t>(object), static_cast<int>(reason));
    return {};
  });
}

// Rows exist only for counts above zero, so a process that has released all it took does not
// appear.
OsResult<std::vector<AudioReferenceRecord>> audio_references(Machine& machine) {
  using Out = std::vector<AudioReferenceRecord>;
  return machine.impl().admin<Out>([](Db& db) -> OsResult<Out> {
    Out out;
    auto q = db.query("SELECT process_id, subject, count FROM audio_references ORDER BY process_id, subject");
    while (q.step()) out.push_back({static_cast<Dword>(q.integer(0)), q.text(1), static_cast<int>(q.integer(2))});
    return out;
  });
}

// An unknown object changes nothing and still succeeds, unlike set_mute, which looks for the
// session first.
OsResult<void> set_audio_session_mute(Machine& machine, std::uint64_t object, bool muted) {
  return machine.impl().admin<void>([&](Db& db) -> OsResult<void> {
    db.query("UPDATE audio_sessions SET muted = ?1 WHERE object = ?2")
        .args(muted ? 1 : 0, static_cast<std::int64_t>(object))
        .run();
    return {};
  });
}

}  // namespace platform::sim::admin
