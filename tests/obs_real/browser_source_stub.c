/* A stand-in for OBS's Browser Source kind, which Debian's OBS lacks: it
 * registers the same input id and defaults and draws nothing, so tests can
 * create, configure, show and hide cards sources in a real OBS. */
#include <obs-module.h>

OBS_DECLARE_MODULE()

struct stub {
  uint32_t width;
  uint32_t height;
};

static const char *stub_name(void *unused) {
  UNUSED_PARAMETER(unused);
  return "Browser";
}

static void stub_update(void *data, obs_data_t *settings) {
  struct stub *s = data;
  s->width = (uint32_t)obs_data_get_int(settings, "width");
  s->height = (uint32_t)obs_data_get_int(settings, "height");
}

static void *stub_create(obs_data_t *settings, obs_source_t *source) {
  UNUSED_PARAMETER(source);
  struct stub *s = bzalloc(sizeof(struct stub));
  stub_update(s, settings);
  return s;
}

static void stub_destroy(void *data) { bfree(data); }

static void stub_defaults(obs_data_t *settings) {
  obs_data_set_default_string(settings, "url", "https://example.invalid/browser-source");
  obs_data_set_default_int(settings, "width", 800);
  obs_data_set_default_int(settings, "height", 600);
  obs_data_set_default_bool(settings, "shutdown", false);
  obs_data_set_default_bool(settings, "restart_when_active", false);
  obs_data_set_default_bool(settings, "reroute_audio", false);
  /* The real kind lets a page read OBS's status unless told otherwise. */
  obs_data_set_default_int(settings, "webpage_control_level", 1);
}

static uint32_t stub_width(void *data) { return ((struct stub *)data)->width; }

static uint32_t stub_height(void *data) { return ((struct stub *)data)->height; }

bool obs_module_load(void) {
  struct obs_source_info info = {
      .id = "browser_source",
      .type = OBS_SOURCE_TYPE_INPUT,
      .output_flags = OBS_SOURCE_VIDEO,
      .get_name = stub_name,
      .create = stub_create,
      .destroy = stub_destroy,
      .update = stub_update,
      .get_defaults = stub_defaults,
      .get_width = stub_width,
      .get_height = stub_height,
  };
  obs_register_source(&info);
  return true;
}
