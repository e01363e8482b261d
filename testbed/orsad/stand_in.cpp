#include "orsad/stand_in.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <istream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <google/protobuf/text_format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cf/error.hpp"
#include "orsad_peer/config_text.hpp"
#include "orsad_peer/orsad_wire.hpp"

namespace vx::testbed {

namespace {

using from_daemon_t = zt::VexaD2OrsadMessage;

// Straight to the descriptor: the signal handlers are installed without
// SA_RESTART, and a stream whose write was interrupted once by a signal would
// swallow every later line.
void say(const std::string& text)
{
  const std::string line = "orsad: " + text + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(1, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string describe(const zt::VexaDClientStat& entry)
{
  return std::to_string(entry.base()) + "/" + std::to_string(entry.in()) + "/" + std::to_string(entry.out());
}

std::string describe(const zt::VexaDAppStat& stat)
{
  return "update " + describe(stat.update()) + ", file " + describe(stat.file()) + ", engine " +
         describe(stat.engine()) + ", url " + describe(stat.url()) + ", ql_adaptor " + describe(stat.ql_adaptor()) +
         " (base/in/out)";
}

// Whether a client of any entry came or went in the reported period: in and
// out count the period's changes, so equal reports may still hold news.
bool clients_moved(const zt::VexaDAppStat& stat)
{
  for (const zt::VexaDClientStat* entry :
       {&stat.update(), &stat.file(), &stat.engine(), &stat.url(), &stat.ql_adaptor()})
    if (entry->in() != 0 || entry->out() != 0) return true;
  return false;
}

std::string describe(const zt::VexaDAppInfo& info)
{
  const std::string text = info.ShortDebugString();
  return text.empty() ? "(empty)" : text;
}

zt::AppInfo read_appinfo_text(const std::string& path)
{
  std::ifstream in(path);
  if (!in) throw std::runtime_error("Cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  zt::AppInfo record;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  if (!parser.ParseFromString(text.str(), &record)) throw std::runtime_error(path + ": not a zt.AppInfo in text format");
  if (!record.IsInitialized())
    throw std::runtime_error(path + ": incomplete record: " + record.InitializationErrorString());
  return record;
}

// A supervisor clears what an earlier run left behind: the daemon binds its
// local sockets and refuses a path where a file already exists. Only sockets
// go; any other file at such a path is a mistake worth seeing.
void remove_stale_socket(const std::string& path)
{
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (::unlink(path.c_str()) == 0) say("removed the stale socket file " + path);
}

path_answer_t path_answer(const std::optional<std::string>& socket_path)
{
  return socket_path ? path_answer_t::path(*socket_path) : path_answer_t::error(zt::EC_NOT_INSTALLED);
}

std::string describe_path_answer(const char* service, const std::optional<std::string>& socket_path)
{
  return std::string(service) + " socket path request: answered with " +
         (socket_path ? *socket_path : std::string("an error (not installed)"));
}

std::string application_name(zt::Application app)
{
  const auto* value = zt::Application_descriptor()->FindValueByNumber(app);
  return value ? cf_enum_value_text(*value) : "application " + std::to_string(app);
}

const char* signal_name(int number)
{
  switch (number) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  default:
    return "signal";
  }
}

}  // namespace

stand_in_t::stand_in_t(boost::asio::io_context& io, stand_in_options_t options)
    : io_(io), options_(std::move(options)), signals_(io), grace_timer_(io)
{
  last_good_config_ = read_config_text(options_.config_path);
  if (!options_.keep_sockets) {
    remove_stale_socket(last_good_config_.file_channel_socket_path());
    remove_stale_socket(last_good_config_.quillon_adaptor_path());
    remove_stale_socket(last_good_config_.lindle_adaptor_path());
  }
  // Before the daemon exists, so that its end is never missed.
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) signals_.add(number);
}

stand_in_t::~stand_in_t() = default;

int stand_in_t::run()
{
  std::vector<zt::AppInfo> records;
  for (const auto& path : options_.appinfo_paths) records.push_back(read_appinfo_text(path));

  start_daemon();
  for (const auto& record : records)
    say("publishing the information of " + application_name(record.app()));
  if (!records.empty()) peer_->publish_appinfo(std::move(records));

  arm_signals();
  if (log_pipe_) read_log_pipe();
  io_.run();
  // Only leaving from here on. Once the signal set is gone the defaults are
  // back, and a late Ctrl-C would turn the daemon's status into our death.
  sigset_t late;
  ::sigemptyset(&late);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&late, number);
  ::sigprocmask(SIG_BLOCK, &late, nullptr);
  return daemon_->status();
}

zt::VexaDConfig stand_in_t::next_config()
{
  // Read anew for every request, so that an edit followed by a SIGHUP to the
  // daemon takes effect.
  try {
    last_good_config_ = read_config_text(options_.config_path);
  } catch (const std::exception& e) {
    say(std::string(e.what()) + "; sending the last good configuration again");
  }
  return last_good_config_;
}

void stand_in_t::start_daemon()
{
  auto pair = make_socket_pair(io_);

  int log_pipe[2] = {-1, -1};
  if (options_.log_pipe) {
    if (::pipe2(log_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    log_pipe_ = std::make_unique<boost::asio::posix::stream_descriptor>(io_, log_pipe[0]);
  }

  daemon_launch_t launch;
  launch.file = options_.daemon_file;
  launch.args = options_.daemon_args;
  launch.monitor_fd = pair.daemon_end.native_handle();
  launch.monitor_target = options_.monitor_fd;
  launch.monitor_value = options_.monitor_value;
  launch.log_pipe_fd = log_pipe[1];
  daemon_ = std::make_unique<daemon_process_t>(launch);
  // Only the daemon may hold its ends, or it would never read end of file
  // from us, nor we from it.
  pair.daemon_end.close();
  if (log_pipe[1] >= 0) ::close(log_pipe[1]);
  say("started " + options_.daemon_file + ", pid " + std::to_string(daemon_->pid()));

  peer_ = std::make_unique<orsad_peer_t>(std::move(pair.orsad_end));
  peer_->on_received = [this](const from_daemon_t& message) { on_received(message); };
  peer_->on_failed = [this](std::exception_ptr error) { on_link_failed(std::move(error)); };
  if (!options_.hold_config) peer_->serve_config([this] { return next_config(); });
  peer_->serve_path(request_t::pellow, path_answer(options_.pellow_socket));
  peer_->serve_path(request_t::ql, path_answer(options_.ql_socket));
  peer_->serve_path(request_t::lindle, path_answer(options_.lindle_socket));
}

void stand_in_t::on_received(const from_daemon_t& message)
{
  ++messages_;
  switch (message.tag()) {
  case from_daemon_t::GET_CONFIG_REQUEST:
    // The peer has answered it, if it answers at all, by now.
    if (peer_->held(request_t::config) > 0)
      say("configuration request: held, not answered");
    else
      say("configuration request: answered with revision " + std::to_string(peer_->next_revision() - 1));
    break;
  case from_daemon_t::MY_INFO_NOTIFICATION:
    ++info_reports_;
    say("information, revision " + std::to_string(message.config_revision()) + ": " + describe(message.info()));
    if (info_reports_ == 1) after_first_info();
    break;
  case from_daemon_t::MY_STAT_NOTIFICATION: {
    // A node reports every second; a line only when a figure changed, so that
    // an idle node's reports do not scroll everything else away.
    std::string text = describe(message.stat());
    if (text != last_statistics_ || clients_moved(message.stat())) {
      say("statistics: " + text);
      last_statistics_ = std::move(text);
    }
    break;
  }
  case from_daemon_t::GET_PELLOW_REQUEST:
    say(describe_path_answer("Pellow", options_.pellow_socket));
    break;
  case from_daemon_t::GET_QL_REQUEST:
    say(describe_path_answer("Quillon", options_.ql_socket));
    break;
  case from_daemon_t::GET_LINDLE_REQUEST:
    say(describe_path_answer("Lindle", options_.lindle_socket));
    break;
  case from_daemon_t::SUBSCRIBE_TO_APPINFO:
    say("subscription to information records");
    break;
  }

  if (options_.close_after && messages_ == *options_.close_after) {
    say("closing the link after " + std::to_string(messages_) + " messages");
    // Not from inside the peer's own call.
    boost::asio::post(io_, [this] {
      peer_->close();
      check_done();
    });
  }
}

void stand_in_t::after_first_info()
{
  if (options_.garbage_frame) {
    say("sending a frame that is no message");
    // 'g' begins a field of wire type 7, which does not exist.
    peer_->send_bytes("garbage");
  }
  if (options_.unsolicited_config) {
    say("sending a configuration nobody asked for");
    zt::Orsad2VexaDMessage answer;
    answer.set_tag(zt::Orsad2VexaDMessage::GET_CONFIG_RESPONSE);
    answer.set_config_revision(peer_->next_revision());
    peer_->set_next_revision(peer_->next_revision() + 1);
    *answer.mutable_config() = last_good_config_;
    peer_->send(answer);
  }
}

void stand_in_t::on_link_failed(std::exception_ptr error)
{
  say("the link to the daemon ended: " + cf_what(error));
  check_done();
}

void stand_in_t::arm_signals()
{
  signals_.async_wait([this](const boost::system::error_code& ec, int number) {
    if (ec) return;
    on_signal(number);
    if (!done_) arm_signals();
  });
}

void stand_in_t::on_signal(int number)
{
  if (number == SIGCHLD) {
    daemon_->poll();
    if (!daemon_->exited()) return;
    say("the daemon exited with " + daemon_->describe_status());
    // Its links end with it; should anything else hold them, stop anyway.
    grace_timer_.expires_after(std::chrono::seconds(5));
    grace_timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      say("the daemon's links are still open 5 s after it exited; giving up on them");
      io_.stop();
    });
    check_done();
    return;
  }
  if (daemon_->exited()) return;
  if (number == SIGHUP) {
    say("forwarding SIGHUP to the daemon");
    daemon_->signal(number);
    return;
  }
  // Asked once: a second signal arriving while the daemon drains would find
  // its handler gone and kill it instead of letting it finish.
  if (stopping_) return;
  stopping_ = true;
  say(std::string("forwarding ") + signal_name(number) + " to the daemon");
  daemon_->signal(number);
}

void stand_in_t::read_log_pipe()
{
  boost::asio::async_read_until(*log_pipe_, log_buffer_, '\n', [this](const boost::system::error_code& ec, std::size_t) {
    std::istream in(&log_buffer_);
    std::string line;
    if (!ec) {
      std::getline(in, line);
      say("log: " + line);
      read_log_pipe();
      return;
    }
    // End of file: whatever came without its newline is a line too.
    if (std::getline(in, line) && !line.empty()) say("log: " + line);
    log_pipe_.reset();
    check_done();
  });
}

void stand_in_t::check_done()
{
  if (done_ || !daemon_->exited() || peer_->is_open() || log_pipe_) return;
  done_ = true;
  signals_.cancel();
  grace_timer_.cancel();
}

}  // namespace vx::testbed
