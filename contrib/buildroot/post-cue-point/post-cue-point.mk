################################################################################
#
# post-cue-point
#
# An example package for a Buildroot tree of the device's own (BR2_EXTERNAL).
# scripts/check-device-sdk keeps its install steps the ones that work.
#
################################################################################

POST_CUE_POINT_VERSION = 0.2.0
POST_CUE_POINT_SITE = https://post-cue-point.invalid/releases
POST_CUE_POINT_LICENSE = MIT
POST_CUE_POINT_LICENSE_FILES = LICENSE
# The platform libraries come from the device vendor's own package; name
# it here.
POST_CUE_POINT_DEPENDENCIES = host-pkgconf libglib2 vendor-event-platform
POST_CUE_POINT_CONF_OPTS = -DPOST_CUE_POINT_PLATFORM=sdk -DBUILD_TESTING=OFF

# cmake-package installs the tool component; the health check is a
# component of its own.
ifeq ($(BR2_PACKAGE_POST_CUE_POINT_HEALTH),y)
POST_CUE_POINT_DEPENDENCIES += systemd
define POST_CUE_POINT_INSTALL_HEALTH
	DESTDIR=$(TARGET_DIR) $(BR2_CMAKE) --install $(@D) --component health
endef
POST_CUE_POINT_POST_INSTALL_TARGET_HOOKS += POST_CUE_POINT_INSTALL_HEALTH
define POST_CUE_POINT_USERS
	post-cue-point -1 post-cue-point -1 * - - - post_cue_point health check
endef
endif

$(eval $(cmake-package))
