# An example recipe for a Yocto layer of the device's own.
# scripts/check-device-sdk keeps it true: every file that cmake --install
# puts into the image, of each component, is in exactly one package below.
SUMMARY = "Proves that the device's event system delivers an event end to end"
HOMEPAGE = "https://post-cue-point.invalid/"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=816151bea8e088f9ecff35f89486bc51"

SRC_URI = "git://post-cue-point.invalid/post_cue_point.git;protocol=https;branch=main"
# A commit of the release: this recipe builds 0.3.0, and parses offline.
SRCREV = "0ecf46adb4e35358812f4ba4af35e01f92744689"
S = "${WORKDIR}/git"

# The platform libraries (libevent2.so, libglib-utils.so) come from the
# device vendor's own recipe; name it here. Both are unversioned: the
# vendor's recipe ships them in its main package (FILES_SOLIBSDEV = "",
# INSANE_SKIP:${PN} += "dev-so"), and that package, not its -dev, is what
# the tool needs at run time.
DEPENDS = "glib-2.0 vendor-event-platform"
RDEPENDS:${PN} = "vendor-event-platform"

inherit cmake pkgconfig systemd useradd

# The tool and its monitoring plugin need no systemd; the health check is
# the systemd part, built where the distribution has systemd.
PACKAGECONFIG ??= "${@bb.utils.filter('DISTRO_FEATURES', 'systemd', d)}"
PACKAGECONFIG[systemd] = ",,systemd"

EXTRA_OECMAKE = "-DPOST_CUE_POINT_PLATFORM=sdk -DBUILD_TESTING=OFF"

# cmake.bbclass installs the tool component; the plugin, the health check
# and the monitoring server's files are components of their own.
do_install:append() {
    DESTDIR=${D} cmake --install ${B} --component plugin
    DESTDIR=${D} cmake --install ${B} --component monitoring
    if ${@bb.utils.contains('PACKAGECONFIG', 'systemd', 'true', 'false', d)}; then
        DESTDIR=${D} cmake --install ${B} --component health
    fi
}

# As Debian packages them: the health check with the monitoring plugin and
# its Nagios and NRPE commands (on an image without systemd, those alone),
# and what a monitoring server reads, whose Icinga 2 CheckCommand an agent
# on the device needs too.
PACKAGES =+ "${PN}-health ${PN}-monitoring"

FILES:${PN} = "${bindir}/post_cue_point"
FILES:${PN}-doc += "${mandir}/man1/post_cue_point.1.gz"
FILES:${PN}-health = " \
    ${systemd_system_unitdir}/post-cue-point-health.service \
    ${systemd_system_unitdir}/post-cue-point-health.timer \
    ${systemd_system_unitdir}/post-cue-point-health-metric.service \
    ${systemd_system_unitdir}/post-cue-point-boot-check.target \
    ${nonarch_libdir}/sysusers.d/post-cue-point-health.conf \
    ${libexecdir}/post-cue-point/health-metric \
    ${nonarch_libdir}/nagios/plugins/check_post_cue_point \
    ${systemd_unitdir}/system-preset/80-post-cue-point-health.preset \
    ${sysconfdir}/nagios-plugins/config/post-cue-point.cfg \
    ${sysconfdir}/nagios/nrpe.d/post-cue-point.cfg \
    ${docdir}/post-cue-point-health/README.md \
"
FILES:${PN}-monitoring = " \
    ${sysconfdir}/nagios-plugins/config/post-cue-point-remote.cfg \
    ${datadir}/icinga2/include/plugins-contrib.d/post-cue-point.conf \
    ${docdir}/post-cue-point-monitoring \
"
# The plugin needs coreutils' timeout (BusyBox's has no --foreground); the
# metric writer takes BusyBox's applets. 0.2.0's health package held the
# CheckCommand and the examples: an upgrade from it takes both packages.
RDEPENDS:${PN}-health = "${PN} coreutils ${PN}-monitoring"
RREPLACES:${PN}-monitoring = "${PN}-health (< 0.3.0)"
RCONFLICTS:${PN}-monitoring = "${PN}-health (< 0.3.0)"

SYSTEMD_PACKAGES = "${PN}-health"
SYSTEMD_SERVICE:${PN}-health = "post-cue-point-health.timer"
# Only the integrator knows when the event system is up.
SYSTEMD_AUTO_ENABLE:${PN}-health = "disable"

USERADD_PACKAGES = "${PN}-health"
USERADD_PARAM:${PN}-health = "--system --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin --user-group post-cue-point"
