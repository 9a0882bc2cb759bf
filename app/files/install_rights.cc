#include "app/files/install_rights.h"

#include <gio/gio.h>

#include <cctype>

#include "app/core/debug_log.h"
#include "app/core/text_util.h"

namespace install_rights {

namespace {

constexpr int kDismissedCode = 126;
constexpr int kNotAuthorizedCode = 127;
constexpr int kBusTimeoutMs = 3000;
constexpr char kAuthorityName[] = "org.freedesktop.PolicyKit1";
constexpr char kAuthorityPath[] = "/org/freedesktop/PolicyKit1/Authority";

// The path as one shell word: as it stands when it holds only characters
// no shell treats specially, else in single quotes.
std::string ShellWord(const std::string& path) {
  bool plain = !path.empty();
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || u >= 0x80)) plain = false;
  }
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

Missing Diagnose(int exitCode) {
  if (exitCode == kDismissedCode) return Missing::kDismissed;
  if (exitCode != kNotAuthorizedCode) return Missing::kNone;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    LogInfo("install rights: no system bus address: {}", error ? error->message : "");
    g_clear_error(&error);
    return Missing::kSystemBus;
  }
  // A connection of its own, closed again: the process keeps no bus open
  // for this, and a bus started later is found by the next try.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    LogInfo("install rights: no system bus at {}: {}", address, error ? error->message : "");
    g_clear_error(&error);
    g_free(address);
    return Missing::kSystemBus;
  }
  g_free(address);
  // Every D-Bus peer answers Ping; the bus starts an authority that is
  // installed but not running, as pkexec's own request would.
  GVariant* reply = g_dbus_connection_call_sync(bus, kAuthorityName, kAuthorityPath, "org.freedesktop.DBus.Peer",
                                                "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
                                                nullptr, &error);
  Missing missing = Missing::kAgent;
  if (reply == nullptr) {
    LogInfo("install rights: the polkit authority does not answer: {}", error ? error->message : "");
    g_clear_error(&error);
    missing = Missing::kAuthority;
  } else {
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return missing;
}

std::wstring Describe(Missing missing, const std::string& package) {
  std::wstring why;
  switch (missing) {
    case Missing::kNone:
      return std::wstring();
    case Missing::kDismissed:
      why = L"管理员授权窗口已关闭，未取得安装更新所需的权限。";
      break;
    case Missing::kSystemBus:
      why = L"无法取得安装更新所需的管理员权限：系统没有运行 D-Bus 系统总线，无法向 polkit 请求授权。";
      break;
    case Missing::kAuthority:
      why = L"无法取得安装更新所需的管理员权限：系统没有 polkit 授权服务（polkitd）。";
      break;
    case Missing::kAgent:
      why = L"无法取得安装更新所需的管理员权限：桌面没有运行 polkit 身份验证代理，或当前用户无权安装软件。";
      break;
  }
  return why + L"\n安装包已下载到：" + utf8ToWide(package) + L"\n可在终端以管理员身份手动安装：" + InstallCommand(package);
}

std::wstring InstallCommand(const std::string& package) {
  return L"sudo apt-get install " + utf8ToWide(ShellWord(package));
}

}  // namespace install_rights
