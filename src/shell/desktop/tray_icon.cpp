/*
 * Puts the tray icon up and rebuilds its menu from the given model at each call. The indicator is
 * created once and kept, while its title and menu are replaced; the model is stored first because
 * a chosen entry calls back through the stored copy.
 */
#include "shell/desktop/window_impl.hpp"

namespace varnica::shell {

Result<void> DesktopShell::set_tray(TrayModel tray) {
  Impl& impl = *impl_;
  impl.tray = std::move(tray);
  if (!impl.indicator) {
    impl.indicator =
        app_indicator_new("varnica", "image-x-generic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  }
  app_indicator_set_title(impl.indicator, impl.tray.tooltip.c_str());
  impl.menu = gtk_menu_new();
  for (const auto& item : impl.tray.menu) {
    GtkWidget* widget = item.is_separator() ? gtk_separator_menu_item_new()
                                            : gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.is_separator()) {
      // The widget owns its copy of the id, freed along with it, so a click needs nothing from the
      // item, which the next set_tray replaces. The handler looks up on_menu_item in the current
      // model.
      g_object_set_data_full(G_OBJECT(widget), "varnica-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                         auto* i = static_cast<Impl*>(data);
                         const char* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(w), "varnica-id"));
                         if (i->tray.on_menu_item && id) i->tray.on_menu_item(id);
                       }),
                       &impl);
      // A middle click on the icon chooses "open"; a left click opens the menu.
      if (item.id == "open") app_indicator_set_secondary_activate_target(impl.indicator, widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), widget);
  }
  gtk_widget_show_all(impl.menu);
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  return ok();
}

}  // namespace varnica::shell
