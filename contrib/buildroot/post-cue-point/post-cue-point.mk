################################################################################
#
# post-cue-point
#
################################################################################

# An example package for a Buildroot tree of the device's own
# (BR2_EXTERNAL), for the release it names; scripts/check-device-sdk keeps
# it true.
POST_CUE_POINT_VERSION = 0.3.0
POST_CUE_POINT_SITE = https://post-cue-point.invalid/releases
POST_CUE_POINT_LICENSE = MIT
POST_CUE_POINT_LICENSE_FILES = LICENSE
# The platform libraries come from the device vendor's own package, as in
# Config.in: name yours.
POST_CUE_POINT_DEPENDENCIES = host-pkgconf libglib2 vendor-event-platform
POST_CUE_POINT_CONF_OPTS = -DPOST_CUE_POINT_PLATFORM=sdk

# cmake-package installs the tool component; the plugin and the
# monitoring server's files are components of their own, each installed
# by a hook. The health check is the package's systemd part, a component
# of its own: the init system's hook installs it.
ifeq ($(BR2_PACKAGE_POST_CUE_POINT_PLUGIN),y)
define POST_CUE_POINT_INSTALL_PLUGIN
	DESTDIR=$(TARGET_DIR) $(BR2_CMAKE) --install $(@D) --component plugin
endef
POST_CUE_POINT_POST_INSTALL_TARGET_HOOKS += POST_CUE_POINT_INSTALL_PLUGIN
endif
ifeq ($(BR2_PACKAGE_POST_CUE_POINT_MONITORING),y)
define POST_CUE_POINT_INSTALL_MONITORING
	DESTDIR=$(TARGET_DIR) $(BR2_CMAKE) --install $(@D) --component monitoring
endef
POST_CUE_POINT_POST_INSTALL_TARGET_HOOKS += POST_CUE_POINT_INSTALL_MONITORING
endif
ifeq ($(BR2_PACKAGE_POST_CUE_POINT_HEALTH),y)
POST_CUE_POINT_DEPENDENCIES += systemd
define POST_CUE_POINT_INSTALL_INIT_SYSTEMD
	DESTDIR=$(TARGET_DIR) $(BR2_CMAKE) --install $(@D) --component health
endef
define POST_CUE_POINT_USERS
	post-cue-point -1 post-cue-point -1 * - - - post_cue_point health check
endef
endif

$(eval $(cmake-package))
