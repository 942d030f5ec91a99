#include "bin/keydesk/single_instance.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vok::keydesk {
namespace {

constexpr const char* APPLICATION_INTERFACE = "org.freedesktop.Application";
constexpr const char* APPLICATION_INTROSPECTION =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";
// org.freedesktop.DBus.RequestName's flag: fail at once rather than wait for the name.
constexpr guint32 NAME_FLAG_DO_NOT_QUEUE = 4;
// org.freedesktop.DBus.RequestName's answers.
constexpr guint32 NAME_PRIMARY_OWNER = 1;
constexpr guint32 NAME_ALREADY_OWNER = 4;
// The bus answers at once; one that hangs must not hold up a start for long.
constexpr int BUS_TIMEOUT_MS = 3000;
// A keydesk that has just taken the name answers once its window is up, which may take seconds
// on a busy machine.
constexpr int ACTIVATE_TIMEOUT_MS = 15000;

bool is_socket(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The session bus, when there is one. GLib would otherwise start dbus-launch to make one up,
// and keydesk starts no other program.
GDBusConnection* session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    bool available = (address != nullptr && address[0] != '\0') ||
                     (runtime_dir != nullptr && runtime_dir[0] != '\0' && is_socket(std::string(runtime_dir) + "/bus"));
    if (!available) return nullptr;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    // A session bus that goes away must not take the window with it.
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// The startup id in Activate's platform data: X11's startup notification id or a Wayland
// activation token, whichever the caller sent.
std::string startup_id_of(GVariant* platform_data) {
    for (const char* key : {"activation-token", "desktop-startup-id"}) {
        const char* value = nullptr;
        if (g_variant_lookup(platform_data, key, "&s", &value) && value != nullptr && value[0] != '\0') return value;
    }
    return {};
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer handler) {
    if (std::strcmp(method, "Activate") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    GVariant* platform_data = g_variant_get_child_value(parameters, 0);
    std::string startup_id = startup_id_of(platform_data);
    g_variant_unref(platform_data);
    const auto& on_activate = *static_cast<const ActivateHandler*>(handler);
    if (on_activate) on_activate(startup_id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable APPLICATION_VTABLE = {on_method_call, nullptr, nullptr, {}};

}  // namespace

ApplicationName::ApplicationName() : bus_(session_bus()) {
    if (bus_ == nullptr) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(APPLICATION_INTROSPECTION, nullptr);
    object_id_ = g_dbus_connection_register_object(bus_, APPLICATION_OBJECT_PATH, node->interfaces[0],
                                                   &APPLICATION_VTABLE, &on_activate_, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (object_id_ == 0) return;
    // Asked for and answered before anything else is built, as GApplication does: the answer,
    // not the address, tells whether another keydesk runs.
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", APPLICATION_ID, NAME_FLAG_DO_NOT_QUEUE),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
    if (reply == nullptr) return;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    claim_ =
        answer == NAME_PRIMARY_OWNER || answer == NAME_ALREADY_OWNER ? NameClaim::Owned : NameClaim::OwnedElsewhere;
}

ApplicationName::~ApplicationName() {
    if (bus_ == nullptr) return;
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    // The connection is the process's shared one, which GTK or WebKit may still hold: the name
    // is given back here, not when the last reference goes.
    if (claim_ == NameClaim::Owned) {
        GVariant* reply =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "ReleaseName", g_variant_new("(s)", APPLICATION_ID), G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NONE, BUS_TIMEOUT_MS, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
    }
    g_object_unref(bus_);
}

ActivateOutcome activate_running_instance() {
    GDBusConnection* bus = session_bus();
    if (bus == nullptr) return ActivateOutcome::NoBus;
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
    if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token != nullptr && token[0] != '\0')
        g_variant_builder_add(&platform_data, "{sv}", "activation-token", g_variant_new_string(token));
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id != nullptr && id[0] != '\0')
        g_variant_builder_add(&platform_data, "{sv}", "desktop-startup-id", g_variant_new_string(id));

    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, APPLICATION_ID, APPLICATION_OBJECT_PATH, APPLICATION_INTERFACE, "Activate",
                                    g_variant_new("(a{sv})", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    ACTIVATE_TIMEOUT_MS, nullptr, &error);
    ActivateOutcome outcome = ActivateOutcome::Activated;
    if (reply != nullptr) {
        g_variant_unref(reply);
    } else {
        bool no_owner = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        outcome = no_owner ? ActivateOutcome::NoOwner : ActivateOutcome::Failed;
        g_error_free(error);
    }
    g_object_unref(bus);
    return outcome;
}

}  // namespace vok::keydesk
