# An example recipe for a Yocto layer of the device's own.
# scripts/check-device-sdk keeps it true: every file that cmake --install
# puts into the image, of each component, is in exactly one package below.
SUMMARY = "Proves that the device's event system delivers an event end to end"
HOMEPAGE = "https://post-cue-point.invalid/"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=816151bea8e088f9ecff35f89486bc51"

SRC_URI = "git://post-cue-point.invalid/post_cue_point.git;protocol=https;branch=main"
# The release's own commit: this recipe builds 0.2.0, and parses offline.
SRCREV = "84fba35b20bab0d6f9998cadd8274aa783940464"
S = "${WORKDIR}/git"

# The platform libraries (libevent2.so, libglib-utils.so) come from the
# device vendor's own recipe; name it here. Both are unversioned: the
# vendor's recipe ships them in its main package (FILES_SOLIBSDEV = "",
# INSANE_SKIP:${PN} += "dev-so"), and that package, not its -dev, is what
# the tool needs at run time.
DEPENDS = "glib-2.0 vendor-event-platform"
RDEPENDS:${PN} = "vendor-event-platform"

inherit cmake pkgconfig systemd useradd

# The tool needs no systemd; the health check is its systemd part, built
# where the distribution has systemd.
PACKAGECONFIG ??= "${@bb.utils.filter('DISTRO_FEATURES', 'systemd', d)}"
PACKAGECONFIG[systemd] = ",,systemd"

EXTRA_OECMAKE = "-DPOST_CUE_POINT_PLATFORM=sdk -DBUILD_TESTING=OFF"

# cmake.bbclass installs the tool component; the health check is a
# component of its own.
do_install:append() {
    if ${@bb.utils.contains('PACKAGECONFIG', 'systemd', 'true', 'false', d)}; then
        DESTDIR=${D} cmake --install ${B} --component health
    fi
}

PACKAGES =+ "${PN}-health"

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
    ${sysconfdir}/nagios-plugins/config/post-cue-point.cfg \
    ${datadir}/icinga2/include/plugins-contrib.d/post-cue-point.conf \
    ${docdir}/post-cue-point-health/README.md \
    ${docdir}/post-cue-point-health/examples/post-cue-point.rules.yml \
    ${docdir}/post-cue-point-health/examples/post-cue-point.rules.test.yml \
    ${docdir}/post-cue-point-health/examples/alertmanager.yml \
"
# The plugin needs coreutils' timeout (BusyBox's has no --foreground); the
# metric writer takes BusyBox's applets.
RDEPENDS:${PN}-health = "${PN} coreutils"

SYSTEMD_PACKAGES = "${PN}-health"
SYSTEMD_SERVICE:${PN}-health = "post-cue-point-health.timer"
# Only the integrator knows when the event system is up.
SYSTEMD_AUTO_ENABLE:${PN}-health = "disable"

USERADD_PACKAGES = "${PN}-health"
USERADD_PARAM:${PN}-health = "--system --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin --user-group post-cue-point"
