// GNOME's proxy settings, org.gnome.system.proxy, through GIO's GSettings.
// Each call reads anew: with dconf, GSettings needs no main loop to see a
// change another process made (dconf checks its change flag on every read).
#define G_SETTINGS_ENABLE_BACKEND
#include "proxy_settings.h"

#include <cstring>
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <memory>

namespace {

struct SchemaUnref
{
    void operator()(GSettingsSchema *schema) const { g_settings_schema_unref(schema); }
};
struct ObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref
{
    void operator()(GVariant *value) const { g_variant_unref(value); }
};
using Schema = std::unique_ptr<GSettingsSchema, SchemaUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// One schema's settings. GSettings aborts the process on a key its schema
// lacks and on a value of another type, so each key is looked up first and
// each value's type checked.
class SchemaSettings
{
public:
    // Nothing read when the schema is not installed.
    SchemaSettings(GSettingsSchemaSource *source, const char *id)
        : schema(source != nullptr ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr),
          settings(schema ? g_settings_new_full(schema.get(), nullptr, nullptr) : nullptr)
    {
    }

    bool is_installed() const { return settings != nullptr; }

    std::string text(const char *key) const
    {
        const Variant value = read(key, G_VARIANT_TYPE_STRING);
        return value ? g_variant_get_string(value.get(), nullptr) : "";
    }
    int number(const char *key) const
    {
        const Variant value = read(key, G_VARIANT_TYPE_INT32);
        return value ? g_variant_get_int32(value.get()) : 0;
    }
    bool flag(const char *key) const
    {
        const Variant value = read(key, G_VARIANT_TYPE_BOOLEAN);
        return value && g_variant_get_boolean(value.get()) != FALSE;
    }
    std::vector<std::string> texts(const char *key) const
    {
        std::vector<std::string> result;
        const Variant value = read(key, G_VARIANT_TYPE_STRING_ARRAY);
        if (value) {
            const gsize count = g_variant_n_children(value.get());
            for (gsize i = 0; i < count; ++i) {
                const Variant item(g_variant_get_child_value(value.get(), i));
                result.emplace_back(g_variant_get_string(item.get(), nullptr));
            }
        }
        return result;
    }

private:
    Variant read(const char *key, const GVariantType *type) const
    {
        if (!settings || g_settings_schema_has_key(schema.get(), key) == FALSE) {
            return nullptr;
        }
        Variant value(g_settings_get_value(settings.get(), key));
        if (!value || g_variant_is_of_type(value.get(), type) == FALSE) {
            return nullptr;
        }
        return value;
    }

    Schema schema;
    std::unique_ptr<GSettings, ObjectUnref> settings;
};

// A host as GNOME's panel takes it, which some write with a scheme
// ("http://proxy.example"): the host alone.
ProxyServer server_of(const SchemaSettings &settings)
{
    ProxyServer server;
    std::string host = settings.text("host");
    if (const std::size_t separator = host.find("://"); separator != std::string::npos) {
        host.erase(0, separator + 3);
        while (!host.empty() && host.back() == '/') {
            host.pop_back();
        }
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const int port = settings.number("port");
    if (!host.empty() && port > 0 && port <= 65535) {
        server.host = host;
        server.port = port;
    }
    return server;
}

// Whether GSettings stores anything: without a real backend (dconf) GLib
// falls back to one in memory, which holds only the defaults.
bool has_real_backend()
{
    std::unique_ptr<GSettingsBackend, ObjectUnref> backend(g_settings_backend_get_default());
    if (!backend) {
        return false;
    }
    const char *type = G_OBJECT_TYPE_NAME(backend.get());
    return std::strcmp(type, "GMemorySettingsBackend") != 0 &&
           std::strcmp(type, "GNullSettingsBackend") != 0;
}

} // namespace

ProxySettings read_gnome_proxy_settings()
{
    ProxySettings settings;
    // Not owned; NULL where no schema at all is installed.
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    const SchemaSettings proxy(source, "org.gnome.system.proxy");
    if (!proxy.is_installed() || !has_real_backend()) {
        return settings;
    }
    settings.origin = "GNOME settings";
    settings.ignore_hosts = proxy.texts("ignore-hosts");
    const std::string mode = proxy.text("mode");
    if (mode == "auto") {
        settings.autoconfig_url = proxy.text("autoconfig-url");
        settings.mode = settings.autoconfig_url.empty() ? ProxySettings::Mode::Wpad
                                                        : ProxySettings::Mode::AutoConfigUrl;
    } else if (mode == "manual") {
        settings.mode = ProxySettings::Mode::Manual;
    } else {
        return settings;
    }
    const SchemaSettings http(source, "org.gnome.system.proxy.http");
    // The http proxy's credentials, which the client also gives to the proxy
    // a PAC script names.
    if (http.flag("use-authentication")) {
        settings.user = http.text("authentication-user");
        settings.password = http.text("authentication-password");
    }
    if (settings.mode == ProxySettings::Mode::Manual) {
        settings.http = server_of(http);
        settings.https = server_of(SchemaSettings(source, "org.gnome.system.proxy.https"));
        settings.socks = server_of(SchemaSettings(source, "org.gnome.system.proxy.socks"));
    }
    return settings;
}
