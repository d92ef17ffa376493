#pragma once
// The outside tools a user would copy files with instead of the daemon, as yardsticks for the
// transfer benchmarks: a private sshd (for scp, and rsync over ssh) and a private nginx serving
// https (for curl), both on 127.0.0.1 at free ports, started as the current user from a temporary
// directory of their own and stopped and removed with this object.
//
// Like for like with the daemon's rows, which dial before their timer: every ssh command goes
// through one master connection made at start (ControlMaster), so a timed scp or rsync spends
// its time on its own processes (and the remote shell that runs its server side) and the copy,
// never on a key exchange. That shell starts in an empty home of the server's own: what this
// account's start-up files run (seconds, on some machines) belongs to the account, not to the
// tool. curl cannot keep a connection open from one run to the next (each run
// is a process of its own), so its runs include their TCP and TLS handshakes, and the daemon's
// rows report their dial apart for the comparison with it.
//
// sshd takes only the one key made at start (no passwords, no keyboard-interactive); the clients
// check its host key against a known-hosts file written here, and curl checks nginx's
// certificate, self-signed at start, with --cacert. Every tool runs as a child process from an
// argument vector, never through a shell. scp, rsync and nginx must have been installed
// (scripts/bench_setup.sh): a tool that is missing makes its rows unavailable, with the reason,
// instead of failing the benchmark.
//
// The private keys live only in the 0700 directory and only for the benchmark's run. The servers
// are also told to end when the benchmark process does (parent-death signal), so a benchmark
// that aborts leaves no listener behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qel::bench {

// A reference tool that could not be set up or did not do its work: the benchmark reports it
// and stops, and the unwinding stops the servers.
struct ToolFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One timed run: wall seconds, for a tool from its start to its exit. (A tool's peak memory is
// not taken: a child forked from this process reports this process's size at the fork as its own
// peak.)
struct ToolRun {
  double seconds = 0;
  // What getting the connection took before `seconds` began, where the run made one of its own;
  // 0 where it used one made before (or its connection is part of `seconds`, as curl's is).
  double connect_seconds = 0;
};

class ReferenceTools {
 public:
  // Starts the servers that can be started, the https one serving the files of `https_folder`
  // by name under "/"; what cannot start is recorded in ssh_missing() or https_missing().
  explicit ReferenceTools(std::filesystem::path https_folder)
      : https_root_(std::move(https_folder)) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "qel-bench-tools-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw ToolFailure("mkdtemp failed");
    dir_ = tmpl;
    // rsync splits its -e command at blanks; our own directory names keep it one word.
    if (dir_.string().find_first_of(" \t\n'\"\\") != std::string::npos)
      throw ToolFailure("the temporary directory's path holds a blank or quote: " + dir_.string());
    if (const passwd* pw = ::getpwuid(::geteuid())) user_ = pw->pw_name;
    try {
      start_sshd();
      start_nginx();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~ReferenceTools() { stop(); }
  ReferenceTools(const ReferenceTools&) = delete;
  ReferenceTools& operator=(const ReferenceTools&) = delete;

  // Empty when the row can run; else why not.
  const std::string& ssh_missing() const { return ssh_missing_; }
  const std::string& rsync_missing() const { return rsync_missing_; }
  const std::string& https_missing() const { return https_missing_; }

  // `remote` on the ssh server (an absolute path) copied to `local`, and the other way, over
  // the master connection.
  ToolRun scp_download(const std::filesystem::path& remote, const std::filesystem::path& local) {
    return over_master(scp_command(remote_spec(remote), local.string()));
  }
  ToolRun scp_upload(const std::filesystem::path& local, const std::filesystem::path& remote) {
    return over_master(scp_command(local.string(), remote_spec(remote)));
  }
  // rsync over the same ssh, sending the whole file as a user copying to a fresh target does.
  ToolRun rsync_download(const std::filesystem::path& remote, const std::filesystem::path& local) {
    std::vector<std::string> argv{
        rsync_, "--whole-file", "-e", ssh_command_line(), remote_spec(remote), local.string()};
    return over_master(argv);
  }
  // The file `name` of the https server's folder, fetched with curl into `local`.
  ToolRun curl_download(const std::string& name, const std::filesystem::path& local) {
    return run_timed({curl_, "--silent", "--show-error", "--fail", "--cacert",
                      (dir_ / "tls-cert.pem").string(), "--output", local.string(),
                      "https://127.0.0.1:" + std::to_string(https_port_) + "/" + name});
  }

 private:
  static std::optional<std::string> find_tool(const std::string& name) {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
      std::stringstream in(path);
      for (std::string d; std::getline(in, d, ':');)
        if (!d.empty()) dirs.push_back(d);
    }
    for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
    for (const auto& d : dirs) {
      const std::string full = d + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    return std::nullopt;
  }

  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) ::close(fd);
      throw ToolFailure("no free loopback port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
  }

  static bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  // Starts argv[0] with its output in `log` (appended); the child ends with this process when
  // `tied` is set.
  static pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                     bool tied) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) throw ToolFailure("cannot open " + log.string());
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec: the daemons' threads hold locks.
      if (tied && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    ::close(in);
    ::close(out);
    if (pid < 0) throw ToolFailure("fork failed");
    return pid;
  }

  std::string log_text(const std::filesystem::path& log) const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs argv to its end; its wall time. A non-zero exit fails with its output.
  ToolRun run_timed(const std::vector<std::string>& argv) {
    const auto log = dir_ / "tool.log";
    std::filesystem::remove(log);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(argv, log, false);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) throw ToolFailure("wait for " + argv[0] + " failed");
    ToolRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw ToolFailure(argv[0] + " failed (status " + std::to_string(status) +
                        "): " + log_text(log));
    return run;
  }

  void run_quiet(const std::vector<std::string>& argv) { (void)run_timed(argv); }

  // Whether the master connection still runs.
  bool master_alive() {
    std::vector<std::string> argv{ssh_, "-p", std::to_string(ssh_port_)};
    for (auto& o : ssh_base_options()) argv.push_back(o);
    for (const char* o : {"-o", "ControlMaster=no", "-O", "check"}) argv.emplace_back(o);
    argv.push_back(user_ + "@127.0.0.1");
    try {
      run_quiet(argv);
      return true;
    } catch (const ToolFailure&) {
      return false;
    }
  }

  // A run that must have used the master connection: had the master ended, ssh would have made
  // a connection of its own inside the timing, unnoticed.
  ToolRun over_master(const std::vector<std::string>& argv) {
    const ToolRun run = run_timed(argv);
    if (!master_alive()) throw ToolFailure("the ssh master connection ended during a timed run");
    return run;
  }

  // Waits for a server to take connections; fails when it exited or never did.
  void await_listening(pid_t pid, int port, const std::filesystem::path& log,
                       const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port)) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid)
        throw ToolFailure(what + " exited at start: " + log_text(log));
      if (std::chrono::steady_clock::now() > end)
        throw ToolFailure(what + " does not listen: " + log_text(log));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw ToolFailure("cannot write " + path.string());
  }

  static std::string lines(std::initializer_list<std::string> each) {
    std::string text;
    for (const auto& line : each) text += line + "\n";
    return text;
  }

  std::string remote_spec(const std::filesystem::path& remote) const {
    return user_ + "@127.0.0.1:" + remote.string();
  }

  std::vector<std::string> ssh_base_options() const {
    return {"-F", "/dev/null",
            "-i", (dir_ / "user-key").string(),
            "-o", "IdentitiesOnly=yes",
            "-o", "BatchMode=yes",
            "-o", "PasswordAuthentication=no",
            "-o", "StrictHostKeyChecking=yes",
            "-o", "UserKnownHostsFile=" + (dir_ / "known_hosts").string(),
            "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR",
            "-o", "ControlPath=" + (dir_ / "ssh-master").string()};
  }
  // Every client command: through the master connection, never as one itself.
  std::vector<std::string> ssh_options() const {
    auto options = ssh_base_options();
    options.push_back("-o");
    options.push_back("ControlMaster=no");
    return options;
  }

  std::vector<std::string> scp_command(const std::string& from, const std::string& to) const {
    std::vector<std::string> argv{scp_, "-q", "-P", std::to_string(ssh_port_)};
    for (auto& o : ssh_options()) argv.push_back(o);
    argv.push_back(from);
    argv.push_back(to);
    return argv;
  }

  // The ssh command rsync runs: one line that rsync splits at blanks (none inside the words).
  std::string ssh_command_line() const {
    std::string line = ssh_ + " -p " + std::to_string(ssh_port_);
    for (const auto& o : ssh_options()) line += " " + o;
    return line;
  }

  void start_sshd() {
    const auto sshd = find_tool("sshd");
    const auto keygen = find_tool("ssh-keygen");
    const auto ssh = find_tool("ssh");
    const auto scp = find_tool("scp");
    if (!sshd || !keygen || !ssh || !scp) {
      ssh_missing_ = "sshd, ssh-keygen, ssh or scp not installed (run scripts/bench_setup.sh)";
      rsync_missing_ = ssh_missing_;
      return;
    }
    if (::geteuid() == 0 && !std::filesystem::is_directory("/run/sshd")) {
      ssh_missing_ = "/run/sshd is missing, which sshd needs as root (run scripts/bench_setup.sh)";
      rsync_missing_ = ssh_missing_;
      return;
    }
    if (user_.empty()) throw ToolFailure("the current user has no name");
    ssh_ = *ssh;
    scp_ = *scp;
    if (const auto rsync = find_tool("rsync"))
      rsync_ = *rsync;
    else
      rsync_missing_ = "rsync not installed (run scripts/bench_setup.sh)";
    run_quiet({*keygen, "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "host-key").string()});
    run_quiet({*keygen, "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / "user-key").string()});
    // The key opens sessions for commands only: no forwarding, no terminal.
    write_file(dir_ / "authorized_keys", "restrict " + log_text(dir_ / "user-key.pub"));
    ssh_port_ = free_port();
    const std::string port = std::to_string(ssh_port_);
    write_file(dir_ / "known_hosts", "[127.0.0.1]:" + port + " " + log_text(dir_ / "host-key.pub"));
    std::filesystem::create_directory(dir_ / "home");
    // StrictModes would refuse keys beneath the world-writable temporary directory; the key file
    // itself is this user's and 0600 in a 0700 directory.
    write_file(
        dir_ / "sshd_config",
        lines({"ListenAddress 127.0.0.1", "Port " + port, "HostKey " + (dir_ / "host-key").string(),
               "AuthorizedKeysFile " + (dir_ / "authorized_keys").string(),
               "AuthenticationMethods publickey", "PubkeyAuthentication yes",
               "PasswordAuthentication no", "KbdInteractiveAuthentication no",
               "PermitRootLogin prohibit-password", "AllowUsers " + user_, "StrictModes no",
               "UsePAM no", "PidFile none", "Subsystem sftp internal-sftp",
               "SetEnv HOME=" + (dir_ / "home").string()}));
    const auto log = dir_ / "sshd.log";
    sshd_pid_ = spawn({*sshd, "-D", "-e", "-f", (dir_ / "sshd_config").string()}, log, true);
    await_listening(sshd_pid_, ssh_port_, log, "sshd");
    start_ssh_master();
    // One session before the timing, through the master: a shell runs for the user.
    std::vector<std::string> probe{ssh_, "-p", port};
    for (auto& o : ssh_options()) probe.push_back(o);
    probe.push_back(user_ + "@127.0.0.1");
    probe.push_back("true");
    run_quiet(probe);
  }

  // The connection that every later ssh command reuses, made (key exchange and authentication)
  // before anything is timed; it ends with this object, or with this process.
  void start_ssh_master() {
    std::vector<std::string> argv{ssh_, "-p", std::to_string(ssh_port_)};
    for (auto& o : ssh_base_options()) argv.push_back(o);
    for (const char* o : {"-o", "ControlMaster=yes", "-o", "ControlPersist=no", "-N"})
      argv.emplace_back(o);
    argv.push_back(user_ + "@127.0.0.1");
    const auto log = dir_ / "ssh-master.log";
    master_pid_ = spawn(argv, log, true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!master_alive()) {
      int status = 0;
      if (::waitpid(master_pid_, &status, WNOHANG) == master_pid_) {
        master_pid_ = -1;
        throw ToolFailure("the ssh master connection ended at start: " + log_text(log));
      }
      if (std::chrono::steady_clock::now() > end)
        throw ToolFailure("the ssh master connection never came up: " + log_text(log));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void write_nginx_conf() {
    const auto d = dir_.string();
    write_file(dir_ / "nginx.conf",
               lines({::geteuid() == 0 ? "user " + user_ + ";" : "",
                      "worker_processes 1;",
                      "pid " + d + "/nginx.pid;",
                      "error_log " + d + "/nginx.log;",
                      "events { worker_connections 64; }",
                      "http {",
                      "  access_log off;",
                      "  sendfile on;",
                      "  client_body_temp_path " + d + "/nginx-body;",
                      "  proxy_temp_path " + d + "/nginx-proxy;",
                      "  fastcgi_temp_path " + d + "/nginx-fastcgi;",
                      "  uwsgi_temp_path " + d + "/nginx-uwsgi;",
                      "  scgi_temp_path " + d + "/nginx-scgi;",
                      "  default_type application/octet-stream;",
                      "  server {",
                      "    listen 127.0.0.1:" + std::to_string(https_port_) + " ssl;",
                      "    ssl_certificate " + d + "/tls-cert.pem;",
                      "    ssl_certificate_key " + d + "/tls-key.pem;",
                      "    ssl_protocols TLSv1.3;",
                      "    root " + https_root_.string() + ";",
                      "  }",
                      "}"}));
  }

  void start_nginx() {
    const auto nginx = find_tool("nginx");
    const auto openssl = find_tool("openssl");
    const auto curl = find_tool("curl");
    if (!nginx || !openssl || !curl) {
      https_missing_ = "nginx, openssl or curl not installed (run scripts/bench_setup.sh)";
      return;
    }
    curl_ = *curl;
    run_quiet({*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
               "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (dir_ / "tls-key.pem").string(),
               "-out", (dir_ / "tls-cert.pem").string()});
    https_port_ = free_port();
    write_nginx_conf();
    const auto log = dir_ / "nginx.log";
    nginx_pid_ = spawn({*nginx, "-e", log.string(), "-p", dir_.string(), "-c",
                        (dir_ / "nginx.conf").string(), "-g", "daemon off;"},
                       log, true);
    await_listening(nginx_pid_, https_port_, log, "nginx");
  }

  static void end_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }

  void stop() {
    end_child(nginx_pid_);
    end_child(master_pid_);
    end_child(sshd_pid_);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path https_root_;
  std::filesystem::path dir_;
  std::string user_;
  std::string ssh_, scp_, rsync_, curl_;
  std::string ssh_missing_, rsync_missing_, https_missing_;
  int ssh_port_ = 0, https_port_ = 0;
  pid_t sshd_pid_ = -1, nginx_pid_ = -1, master_pid_ = -1;
};

}  // namespace qel::bench
