#include "cmd/ssh/ssh_client.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/ssh/address_race.h"
#include "cmd/ssh/known_hosts.h"
#include "cmd/ssh/ssh_guards.h"
#include "cmd/ssh/ssh_keys.h"
#include "core/data_files.h"
#include "util/base64.h"
#include "util/one_shot_signal.h"
#include "util/secret_wipe.h"
#include "util/thread_owner.h"
#include "util/unique_fd.h"

namespace torvane {
namespace {

// libssh's own default order; the key types known_hosts lists for the host go in front.
constexpr std::string_view kDefaultHostKeys[] = {
    "ssh-ed25519",  "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256",
};

// The longest one poll of a running command's channel waits before the loop looks for an abort.
constexpr int kExecPollSliceMs = 1000;

// Never prompt: without a callback OpenSSL's PEM reader asks on the terminal.
int refuse_passphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

std::string host_key_preference(const SshClientHandler& handler) {
  std::vector<std::string> order = handler.known_key_algorithms();
  if (order.empty()) return {};
  for (std::string_view name : kDefaultHostKeys) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.emplace_back(name);
  }
  std::string out;
  for (const std::string& name : order) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// Why a private key did not load; libssh's key readers give no description of their own.
std::string key_failure_text(std::string_view text) {
  if (text.find("PuTTY-User-Key-File-") != std::string_view::npos) {
    return "PuTTY key files are not supported; convert the key to the OpenSSH format";
  }
  if (text.find("ENCRYPTED") != std::string_view::npos) {
    return "the key is protected by a passphrase, which cannot be asked for";
  }
  constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  if (auto at = text.find(begin); at != std::string_view::npos) {
    std::string_view body = text.substr(at + begin.size());
    body = body.substr(0, body.find("-----END"));
    std::string compact;
    for (char c : body) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
    }
    // "openssh-key-v1\0", then the cipher name as an SSH string: anything but "none" is a
    // passphrase.
    constexpr std::string_view magic{"openssh-key-v1\0", 15};
    if (auto blob = base64_decode(compact); blob && blob->starts_with(magic) && blob->size() >= 19) {
      const std::string_view rest = std::string_view(*blob).substr(19);
      if (!rest.starts_with("none")) return "the key is protected by a passphrase, which cannot be asked for";
    }
  }
  return "not a private key in a supported format";
}

struct RunFlags {
  bool eof = false;
  bool closed = false;
  std::optional<std::int32_t> code;
  const OutputCallback* on_output = nullptr;
  bool done() const { return closed || (eof && code); }
};

int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* user) {
  auto* flags = static_cast<RunFlags*>(user);
  if (len > 0) {
    (*flags->on_output)(is_stderr ? OutputStream::Stderr : OutputStream::Stdout,
                        std::string_view(static_cast<const char*>(data), len));
  }
  return static_cast<int>(len);  // all taken, so the window grows again
}
void on_eof(ssh_session, ssh_channel, void* user) { static_cast<RunFlags*>(user)->eof = true; }
void on_close(ssh_session, ssh_channel, void* user) { static_cast<RunFlags*>(user)->closed = true; }
void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<RunFlags*>(user)->code = static_cast<std::int32_t>(status);
}

}  // namespace

// A name lookup on a thread of its own, which touches nothing but this block: getaddrinfo
// cannot be interrupted, and the connection must not wait for it once aborted.
struct Lookup {
  ~Lookup() {
    if (found) ::freeaddrinfo(found);
  }
  std::mutex mutex;
  std::pair<SignalSender, SignalReceiver> done_signal = make_signal(OnDrop::Silent);
  bool done = false;
  int gai = 0;
  int error = 0;
  addrinfo* found = nullptr;
};

struct SshConnection::State {
  State(NameLookups& lookups, HomeFolder home) : lookups(lookups), home(std::move(home)) {}

  NameLookups& lookups;
  const HomeFolder home;
  std::mutex mutex;  // guards aborted and ctl_fd
  bool aborted = false;
  UniqueFd ctl_fd;  // our duplicate of the socket: shutting it down ends libssh's calls
  // Fired by abort() to end the lookup's and the TCP connect's wait.
  std::pair<SignalSender, SignalReceiver> aborting = make_signal(OnDrop::Silent);
  // Ours throughout: libssh 0.10 never closes a socket handed to it with SSH_OPTIONS_FD. A plain
  // number, closed by hand, because it is closed only while it still names our socket.
  int socket_fd = -1;
  CHandle<ssh_session_struct, ssh_free> session;
  CHandle<ssh_channel_struct, ssh_channel_free> channel;  // released before the session
  bool connected = false;
  std::string host_key_warning;  // the learned host's line could not be written

  bool is_aborted() {
    std::lock_guard lock(mutex);
    return aborted;
  }
  std::string ssh_error() const { return ssh_get_error(session.get()); }
};

SshConnection::SshConnection(NameLookups& lookups, HomeFolder home)
    : state_(std::make_unique<State>(lookups, std::move(home))) {
  static std::once_flag init;
  std::call_once(init, [] { ssh_init(); });
}

SshConnection::~SshConnection() {
  // The library first, while the socket still is the one it was given; then the socket.
  state_->channel.reset();
  state_->session.reset();
  if (state_->socket_fd >= 0) {
    // Closed only while it still is our socket (the duplicate names the same one), never a
    // number the library might have closed and someone else reused.
    struct stat socket_status {}, control_status {};
    const bool ours = !state_->ctl_fd ||
                      (::fstat(state_->socket_fd, &socket_status) == 0 &&
                       ::fstat(state_->ctl_fd.get(), &control_status) == 0 &&
                       socket_status.st_ino == control_status.st_ino && socket_status.st_dev == control_status.st_dev);
    if (ours) ::close(state_->socket_fd);
  }
}

void SshConnection::abort() {
  std::lock_guard lock(state_->mutex);
  state_->aborted = true;
  if (state_->ctl_fd) ::shutdown(state_->ctl_fd.get(), SHUT_RDWR);
  state_->aborting.first.fire();
}

Result<void> SshConnection::connect(const std::string& host, std::uint16_t port,
                                    std::chrono::steady_clock::time_point deadline,
                                    long limit_seconds) {
  State& s = *state_;
  const std::string timed_out = "Connection timed out after " + std::to_string(limit_seconds) + "s";
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<long long>(left.count(), 0);
  };
  auto failed = [&](const std::string& why) -> Result<void> {
    if (remaining_ms() == 0) return fail(timed_out);
    return fail("Connection failed: " + why);
  };

  auto lookup = std::make_shared<Lookup>();
  if (lookup->done_signal.second.fd() < 0) return failed(os_error_text(errno));
  auto started = s.lookups.threads.start([lookup, host, service = std::to_string(port)](std::stop_token) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const int error = errno;
    std::lock_guard lock(lookup->mutex);
    lookup->gai = gai;
    lookup->error = error;
    lookup->found = found;
    lookup->done = true;
    lookup->done_signal.first.fire();
  });
  if (!started) return failed(started.error().message);
  for (;;) {
    {
      std::lock_guard lock(lookup->mutex);
      if (lookup->done) break;
    }
    pollfd waits[2] = {{lookup->done_signal.second.fd(), POLLIN, 0}, {s.aborting.second.fd(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, static_cast<int>(remaining_ms()));
    if (ready == 0) return fail(timed_out);
    if (ready > 0 && waits[1].revents != 0) return fail("Connection failed: aborted");
  }
  std::lock_guard lookup_lock(lookup->mutex);
  if (lookup->gai != 0) {
    return failed(lookup->gai == EAI_SYSTEM ? os_error_text(lookup->error) : ::gai_strerror(lookup->gai));
  }
  addrinfo* const found = lookup->found;
  if (s.is_aborted()) return fail("Connection failed: aborted");

  RaceResult race = connect_first(found, deadline, s.aborting.second.fd());
  switch (race.end) {
    case RaceEnd::Connected: break;
    case RaceEnd::TimedOut: return fail(timed_out);
    case RaceEnd::Aborted: return fail("Connection failed: aborted");
    case RaceEnd::Failed: return failed(race.last_error);
  }
  s.socket_fd = race.socket.release();

  {
    std::lock_guard lock(s.mutex);
    if (s.aborted) return fail("Connection failed: aborted");
    s.ctl_fd = UniqueFd(::fcntl(s.socket_fd, F_DUPFD_CLOEXEC, 0));
    if (!s.ctl_fd) return failed(os_error_text(errno));
  }

  s.session.reset(ssh_new());
  if (!s.session) return failed("out of memory");
  int fd = s.socket_fd;
  if (ssh_options_set(s.session.get(), SSH_OPTIONS_FD, &fd) != SSH_OK) return failed(s.ssh_error());
  // The system's SSH files stay out of the connection, or there is no connection: with either
  // option left at its default libssh would read ~/.ssh/config or take host keys from files
  // that are not ours.
  auto keep_out = [&](ssh_options_e option, const void* value, std::string_view what) -> Result<void> {
    if (ssh_options_set(s.session.get(), option, value) == SSH_OK) return {};
    const std::string why = s.ssh_error();
    return failed("cannot keep " + std::string(what) + " out" + (why.empty() ? "" : ": " + why));
  };
  bool no = false;
  TV_TRY(keep_out(SSH_OPTIONS_PROCESS_CONFIG, &no, "the SSH configuration files"));
  TV_TRY(keep_out(SSH_OPTIONS_KNOWNHOSTS, "/dev/null", "the user's known_hosts file"));
  TV_TRY(keep_out(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "the system's known_hosts file"));
  // The options below only label the session or order its choices; where one is refused,
  // libssh's default stands and our own known_hosts check still decides.
  if (host.find('@') == std::string::npos) {
    // The host name only labels the session; "user@" in it would be taken as a user name.
    (void)ssh_options_set(s.session.get(), SSH_OPTIONS_HOST, host.c_str());
  }
  unsigned int port_value = port;
  if (port != 0) (void)ssh_options_set(s.session.get(), SSH_OPTIONS_PORT, &port_value);
  const SshClientHandler handler{host, port, known_hosts_path(s.home)};
  if (std::string order = host_key_preference(handler); !order.empty()) {
    (void)ssh_options_set(s.session.get(), SSH_OPTIONS_HOSTKEYS, order.c_str());
  }
  long seconds = std::max<long>(1, static_cast<long>((remaining_ms() + 999) / 1000));
  // Refused only for a negative bound, which this is not.
  (void)ssh_options_set(s.session.get(), SSH_OPTIONS_TIMEOUT, &seconds);

  if (ssh_connect(s.session.get()) != SSH_OK) {
    if (s.is_aborted()) return fail("Connection failed: aborted");
    return failed(s.ssh_error());
  }
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s.session.get(), &server_key) != SSH_OK) return failed(s.ssh_error());
  SshKeyPtr key(server_key);
  HostKeyVerdict verdict = handler.check_server_key(key.get());
  if (!verdict.accepted) return fail("Connection failed: Unknown server key");
  s.host_key_warning = std::move(verdict.not_remembered);
  // Authentication and the command are bounded only by the run's own time-out.
  long unbounded = 0;
  (void)ssh_options_set(s.session.get(), SSH_OPTIONS_TIMEOUT, &unbounded);  // as above: never refused
  s.connected = true;
  return {};
}

const std::string& SshConnection::host_key_warning() const { return state_->host_key_warning; }

Result<void> SshConnection::authenticate(const SshProfile& profile) {
  State& s = *state_;
  if (!s.connected) return fail("Auth failed: not connected");
  int rc = SSH_AUTH_ERROR;
  const SshAuth auth = profile.auth_type.kind();
  if (auth == SshAuth::Password) {
    rc = ssh_userauth_password(s.session.get(), profile.user.c_str(), profile.password.text().c_str());
  } else if (auth == SshAuth::Key || auth == SshAuth::Cert) {
    const std::string key_path = expand_home(s.home, profile.identity_file);
    auto key_text = read_file_bytes(key_path);
    if (!key_text) return fail("Failed to load key '" + key_path + "': " + key_text.error().message);
    const WipeAtExit wipe_key_text(*key_text);
    ssh_key loaded = nullptr;
    if (ssh_pki_import_privkey_base64(key_text->c_str(), nullptr, refuse_passphrase, nullptr, &loaded) != SSH_OK) {
      return fail("Failed to load key '" + key_path + "': " + key_failure_text(*key_text));
    }
    SshKeyPtr key(loaded);
    if (auth == SshAuth::Cert) {
      const std::string cert_path = expand_home(s.home, profile.cert_file);
      auto cert_text = read_file_bytes(cert_path);
      if (!cert_text) return fail("Failed to load cert '" + cert_path + "': " + cert_text.error().message);
      // One line: the certificate type, its Base64, an optional comment.
      std::string_view line = *cert_text;
      line = line.substr(0, line.find('\n'));
      const std::size_t space = line.find(' ');
      std::string_view field = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
      field = field.substr(0, field.find(' '));
      auto blob = decode_key_base64(field);
      SshKeyPtr cert = blob ? key_from_blob(*blob) : nullptr;
      if (!cert || !ssh_key_is_public(cert.get()) ||
          ssh_key_type(cert.get()) == ssh_key_type(key.get())) {
        return fail("Failed to load cert '" + cert_path + "': not an OpenSSH certificate");
      }
      if (ssh_pki_copy_cert_to_privkey(cert.get(), key.get()) != SSH_OK) {
        return fail("Failed to load cert '" + cert_path + "': the certificate is not for this key");
      }
    }
    rc = ssh_userauth_publickey(s.session.get(), profile.user.c_str(), key.get());
  } else {
    return fail("Unsupported auth_type '" + profile.auth_type.text() + "'");
  }
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return fail("Auth failed: " + s.ssh_error());
  return fail("Authentication rejected by server");
}

Result<std::optional<std::int32_t>> SshConnection::exec(std::string_view command,
                                                       const OutputCallback& on_output) {
  State& s = *state_;
  if (!s.connected) return fail("Channel open failed: not connected");
  s.channel.reset(ssh_channel_new(s.session.get()));
  if (!s.channel || ssh_channel_open_session(s.channel.get()) != SSH_OK) {
    return fail("Channel open failed: " + s.ssh_error());
  }
  RunFlags flags;
  flags.on_output = &on_output;
  ssh_channel_callbacks_struct callbacks{};
  callbacks.userdata = &flags;
  callbacks.channel_data_function = on_data;
  callbacks.channel_eof_function = on_eof;
  callbacks.channel_close_function = on_close;
  callbacks.channel_exit_status_function = on_exit_status;
  ssh_callbacks_init(&callbacks);
  // Set before the request, so output that comes with its reply takes the same road.
  ssh_set_channel_callbacks(s.channel.get(), &callbacks);

  const std::string command_text(command);
  if (ssh_channel_request_exec(s.channel.get(), command_text.c_str()) != SSH_OK) {
    ssh_remove_channel_callbacks(s.channel.get(), &callbacks);
    return fail("Exec failed: " + s.ssh_error());
  }
  // One poll loop over the session keeps stdout and stderr in their order of arrival. It ends
  // on abort(): the socket's shutdown wakes the poll at once, and each poll is bounded, so the
  // loop sees the abort at the latest one slice later whatever the library makes of the wake.
  CHandle<ssh_event_struct, ssh_event_free> event(ssh_event_new());
  if (event && ssh_event_add_session(event.get(), s.session.get()) == SSH_OK) {
    while (!flags.done() && !s.is_aborted() && ssh_is_connected(s.session.get()) &&
           !ssh_channel_is_closed(s.channel.get())) {
      // SSH_AGAIN is a slice that passed without an event.
      if (ssh_event_dopoll(event.get(), kExecPollSliceMs) == SSH_ERROR) break;
    }
    ssh_event_remove_session(event.get(), s.session.get());
  }
  ssh_remove_channel_callbacks(s.channel.get(), &callbacks);
  return flags.code;
}

void SshConnection::close() {
  State& s = *state_;
  if (s.is_aborted()) return;  // abandoned: no channel close, no disconnect
  if (s.channel) {
    (void)ssh_channel_close(s.channel.get());  // the run's answer is in; a failed close changes none of it
    s.channel.reset();  // before the disconnect, which frees the session's channels
  }
  if (s.session && s.connected) {
    // libssh writes a packet at once only while it holds the socket writable, which it forgets
    // at every write (the channel close's too) until its next poll; ssh_disconnect would leave
    // its packet queued and let go of the socket, closed later with the packet unsent. The
    // channel close was flushed just now, so the socket takes the few bytes.
    ssh_set_fd_towrite(s.session.get());
    ssh_disconnect(s.session.get());
  }
  s.connected = false;
}

}  // namespace torvane
