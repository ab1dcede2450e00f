#!/usr/bin/env python3
"""Packs the files that CPack staged, each format with the tool made for it:
a .deb with dpkg-gencontrol and dpkg-deb, an .rpm with rpmbuild, a .tar.gz
with GNU tar and gzip, a .zip with Python's zipfile, an MSI with wixl and
libmsi.

Run by CPack (cmake/pack.cmake) as

  pack.py RECORD STAGED OUTPUT

with RECORD the build's record (pyramid.json), which names the files to
make and their formats, says what the packages say of themselves, and holds
what the program links (the notices' license, Static-Built-Using); STAGED
the folder that stands for the file system's root, OUTPUT where the
packages go. It prints the path of each package it made, a line each.

Every package is the same bytes whoever builds it, wherever and whenever:
each tool is given its files in order of their names, owned by root, with
modes set here (folders and programs 755, other files 644, whatever the
umask) and with the release's time, and nothing of the caller's settings
for the tools (GZIP, TAR_OPTIONS) reaches them.
"""

import datetime
import os
import shutil
import signal
import sys
import tempfile
import json
import textwrap
import unicodedata
import uuid
import zipfile
from xml.etree import ElementTree

from tools import Failed, output, run


def normalize(top, epoch):
    """Modes and times of a tree, as every package carries them."""
    for folder, folders, files in os.walk(top):
        os.chmod(folder, 0o755)
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                executable = os.stat(path).st_mode & 0o111
                os.chmod(path, 0o755 if executable else 0o644)
        for name in folders + files:
            os.utime(os.path.join(folder, name), (epoch, epoch),
                     follow_symlinks=False)
    os.utime(top, (epoch, epoch))


def files_below(top):
    """Every file below top, as sorted paths relative to it."""
    return sorted(os.path.relpath(os.path.join(folder, name), top)
                  for folder, _, names in os.walk(top) for name in names)


class PackingError(Failed):
    pass


def copy_of(staged, work):
    """A copy of the staged files for one format to change, in its folder
    work."""
    tree = os.path.join(work, "root")
    shutil.copytree(staged, tree, symlinks=True)
    return tree


def pack_deb(settings, staged, work, package, env):
    """dpkg-gencontrol writes the control file, with the installed size of
    the files (not of the blocks they take on this disk), and dpkg-deb packs
    the tree, owned by root."""
    tree = copy_of(staged, work)
    overrides = os.path.join(tree, "usr/share/lintian/overrides")
    os.makedirs(overrides)
    shutil.copyfile(settings["lintian_overrides"],
                    os.path.join(overrides, settings["name"]))
    normalize(tree, settings["epoch"])
    debian = os.path.join(work, "debian")
    os.makedirs(debian)
    description = settings["description"].splitlines()
    fields = [
        ("Source", settings["name"]),
        ("Maintainer", settings["maintainer"]),
        ("Section", settings["section"]),
        ("Priority", "optional"),
        ("", ""),
        ("Package", settings["name"]),
        ("Architecture", "any"),
    ]
    if settings["shlibdeps"]:
        fields.append(("Depends", "${shlibs:Depends}"))
    fields.append(("Description", "\n ".join(
        [settings["summary"]] + [line or "." for line in description])))
    with open(os.path.join(debian, "control"), "w", encoding="utf-8") as f:
        f.write("".join("%s: %s\n" % field if field[0] else "\n"
                        for field in fields))
    env = dict(env, DEB_HOST_ARCH=settings["deb_arch"])
    os.mkdir(os.path.join(tree, "DEBIAN"), 0o755)
    # The sums that dpkg --verify checks, as debhelper's dh_md5sums writes
    # them: md5sum's, of the files in their order.
    with open(os.path.join(tree, "DEBIAN/md5sums"), "wb") as sums:
        sums.write(output(["md5sum", "--", *[
            path for path in files_below(tree)
            if not path.startswith("DEBIAN/")]], binary=True, env=env,
            cwd=tree))
    if settings["shlibdeps"]:
        output(["dpkg-shlibdeps", "-Tdebian/substvars",
                "-e" + os.path.join(tree, "usr/bin", settings["name"])],
               env=env, cwd=work)
    # What the program holds of other Debian packages, linked in.
    output(["dpkg-gencontrol", "-p" + settings["name"], "-P" + tree,
            "-l" + settings["changelog_debian"], "-fdebian/files",
            "-Tdebian/substvars",
            "-DStatic-Built-Using=" + settings["built_using"]],
           env=env, cwd=work)
    normalize(os.path.join(tree, "DEBIAN"), settings["epoch"])
    # DEBIAN/ was made in the tree after its times were set: dpkg-deb
    # clamps only the times later than the release's.
    os.utime(tree, (settings["epoch"], settings["epoch"]))
    output(["dpkg-deb", "--root-owner-group", "-Zxz", "--threads-max=1",
            "--build", tree, package], env=env)


def rpm_text(text):
    """A text as a spec file holds it: rpm expands every %."""
    return text.replace("%", "%%")


def pack_rpm(settings, tree, _work, package, env):
    """rpmbuild packs a copy of the tree as a spec written here lists it.
    It works in a folder of its own under the temporary folder, since
    rpmbuild takes a blank or a quote in a path for the end of it."""
    top = tempfile.mkdtemp(prefix="pyramid-rpm.")
    try:
        staged = os.path.join(top, "staged")
        shutil.copytree(tree, staged, symlinks=True)
        normalize(staged, settings["epoch"])
        with open(os.path.join(top, "pyramid.spec"), "w",
                  encoding="utf-8") as f:
            f.write(rpm_spec(settings, staged))
        command = ["rpmbuild", "-bb", "--quiet",
                   "--target", settings["rpm_arch"]]
        for macro, value in rpm_defines(top, env).items():
            command += ["--define", "%s %s" % (macro, value)]
        output(command + [os.path.join(top, "pyramid.spec")], env=env)
        built = "%s-%s-1.%s.rpm" % (settings["name"], settings["version"],
                                    settings["rpm_arch"])
        shutil.copyfile(os.path.join(top, "rpms", built), package)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def rpm_spec(settings, staged):
    """The RPM's spec: its header, and the staged files, which it copies
    as they are."""
    name = settings["name"]
    files = ["%defattr(-,root,root,755)"]
    folders = set()
    for below in files_below(staged):
        path = "/" + below
        parent = os.path.dirname(path)
        # The package owns its own folders; the system owns the rest.
        if os.path.basename(parent) == name and parent not in folders:
            folders.add(parent)
            files.append("%dir " + parent)
        marks = "%license " if path == settings["license_file"] else ""
        files.append(marks + path)
    with open(settings["changelog_rpm"], encoding="utf-8") as f:
        changelog = f.read()
    return "\n".join([
        "Name: " + name,
        "Version: " + settings["version"],
        "Release: 1",
        "Summary: " + rpm_text(settings["summary_rpm"]),
        "License: " + settings["license"],
        "Group: Applications/Text",
        "Packager: " + rpm_text(settings["maintainer"]),
        # A static program needs nothing: not even the dynamic loader that
        # rpm's scan of it would name.
        "AutoReq: " + ("yes" if settings["shlibdeps"] else "no"),
        "",
        "%description",
        rpm_text(settings["description"]),
        "",
        "%install",
        "cp -a %s/. %%{buildroot}/" % staged,
        "",
        "%files",
        *files,
        "",
        "%changelog",
        rpm_text(changelog),
    ])


def rpm_defines(top, env):
    """rpmbuild's macros: its folders in top, and what makes the package
    reproduce."""
    defines = {
        "_topdir": top,
        "_rpmdir": os.path.join(top, "rpms"),
        "_rpmfilename": "%%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm",
        "_tmppath": os.path.join(top, "tmp"),
        # The files as staged: no stripping again, no debug package, no
        # links by build ID.
        "__spec_install_post": "%{nil}",
        "debug_package": "%{nil}",
        "_build_id_links": "none",
        # The release's time for the build and every file, and no machine's
        # name.
        "use_source_date_epoch_as_buildtime": "1",
        "_buildhost": "reproducible",
        # gzip, which every rpm reads.
        "_binary_payload": "w9.gzdio",
    }
    # rpm 4.20 (Debian 13) names the clamp a policy, and warns of the macro
    # that rpm 4.18 (Debian 12) knows, which its macros define.
    if output(["rpm", "--eval", "%{?clamp_mtime_to_source_date_epoch:older}"],
              env=env).strip() == "older":
        defines["clamp_mtime_to_source_date_epoch"] = "1"
    else:
        defines["build_mtime_policy"] = "clamp_to_source_date_epoch"
    return defines


def pack_tar_gz(settings, staged, work, package, env):
    """The files below /usr, in a folder named as the package."""
    tree = copy_of(staged, work)
    top = os.path.join(work, settings["folder"])
    shutil.copytree(os.path.join(tree, "usr"), top, symlinks=True)
    normalize(top, settings["epoch"])
    if not gzipped(["tar", "-C", work, "--create", "--format=ustar",
                    "--sort=name", "--owner=root:0", "--group=root:0",
                    "--mtime=@%d" % settings["epoch"], settings["folder"]],
                   package, env):
        raise PackingError("tar or gzip failed")


def gzipped(command, path, env, command_env=None):
    """Writes what a command prints to path, compressed as gzip -9n does
    it: no name or time. The command runs in command_env (or env), gzip in
    env. Whether both succeeded."""
    with open(path, "wb") as out, tempfile.TemporaryFile() as tar:
        if run(command, stdout=tar, env=command_env or env).returncode:
            return False
        tar.seek(0)
        return run(["gzip", "-9n"], stdin=tar, stdout=out,
                   env=env).returncode == 0


def pack_zip(settings, staged, work, package, _env):
    """The staged files in a folder named as the package: no folder
    entries, no extra fields, the release's time as the .zip's local time,
    which is UTC here."""
    tree = copy_of(staged, work)
    normalize(tree, settings["epoch"])
    when = datetime.datetime.fromtimestamp(settings["epoch"],
                                           datetime.timezone.utc)
    with zipfile.ZipFile(package, "w") as archive:
        for path in files_below(tree):
            info = zipfile.ZipInfo(settings["folder"] + "/" + path,
                                   when.timetuple()[:6])
            info.create_system = 3  # Unix, whose modes follow
            info.external_attr = os.stat(os.path.join(tree, path)).st_mode \
                << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(tree, path), "rb") as f:
                archive.writestr(info, f.read(), compresslevel=9)


# The MSI's codes: its upgrade code stays, so that each version's MSI
# replaces the one before; its product and package codes are derived from
# the version, so that the same version builds the same bytes.
UPGRADE_CODE = uuid.UUID("4ce4ba2f-6dbb-4349-ab1f-4a84f4196b4a")
COMPONENT = uuid.UUID("99ef43b1-1477-4ced-b9e9-0df2423015c8")


def msi_code(kind, version):
    """The MSI's product or package code (kind) of a version, as Windows
    writes it."""
    return "{%s}" % str(uuid.uuid5(UPGRADE_CODE, kind + " " + version)
                        ).upper()


def maintainer_name(maintainer):
    """The maintainer's name, without the address."""
    return maintainer.rsplit("<", 1)[0].strip()


# Letters that no accent makes: their nearest in Windows-1252.
NEAREST = str.maketrans("ŁłĐđĦħıĸŦŧ", "LlDdHhikTt")


def msi_manufacturer(maintainer):
    """The maintainer's name as the MSI's Manufacturer holds it, in its
    code page, Windows-1252 (wixl drops or dies of what it lacks): each
    letter that it lacks as that letter without its accents (ń as n, Ł as
    L). A name with a letter that has no such form is refused."""
    name = maintainer_name(maintainer)
    held = []
    for letter in name:
        nearest = "".join(
            part for part in unicodedata.normalize(
                "NFKD", letter.translate(NEAREST))
            if not unicodedata.combining(part))
        for form in [letter, nearest]:
            try:
                form.encode("cp1252")
            except UnicodeEncodeError:
                continue
            held.append(form)
            break
        else:
            raise Failed("PYRAMID_MAINTAINER's name, %s, has %s, which the "
                         "MSI's code page, Windows-1252, cannot hold in any "
                         "form: give the name in Latin letters" % (
                             name, letter))
    return "".join(held)


def msi_source(settings, names):
    """The WiX source of the MSI: per machine, x64, the files into
    pyramid under the 64-bit Program Files."""
    wix = ElementTree.Element(
        "Wix", xmlns="http://schemas.microsoft.com/wix/2006/wi")
    product = ElementTree.SubElement(
        wix, "Product", Id=msi_code("product", settings["version"])[1:-1],
        Name="pyramid", Language="1033", Version=settings["version"],
        Manufacturer=msi_manufacturer(settings["maintainer"]),
        UpgradeCode=str(UPGRADE_CODE).upper())
    ElementTree.SubElement(product, "Package", InstallerVersion="500",
                           Compressed="yes", InstallScope="perMachine",
                           Description="pyramid " + settings["version"],
                           Comments=settings["summary_rpm"])
    ElementTree.SubElement(product, "MajorUpgrade", DowngradeErrorMessage=(
        "A later version of pyramid is installed already."))
    ElementTree.SubElement(product, "Media", Id="1", Cabinet="pyramid.cab",
                           EmbedCab="yes")
    top = ElementTree.SubElement(product, "Directory", Id="TARGETDIR",
                                 Name="SourceDir")
    programs = ElementTree.SubElement(top, "Directory",
                                      Id="ProgramFiles64Folder")
    folder = ElementTree.SubElement(programs, "Directory", Id="INSTALLDIR",
                                    Name="pyramid")
    component = ElementTree.SubElement(folder, "Component", Id="Program",
                                       Guid=str(COMPONENT).upper(),
                                       Win64="yes")
    for name in names:
        ElementTree.SubElement(component, "File", Id=name, Source=name,
                               **({"KeyPath": "yes"}
                                  if name.endswith(".exe") else {}))
    feature = ElementTree.SubElement(product, "Feature", Id="Complete",
                                     Level="1")
    ElementTree.SubElement(feature, "ComponentRef", Id="Program")
    return ElementTree.tostring(wix, encoding="unicode")


def pack_msi(settings, staged, work, package, env):
    """The staged files as an MSI, by wixl: installed into pyramid under
    the 64-bit Program Files, its folder added to the system PATH and that
    entry removed on uninstall, replacing an earlier version's."""
    tree = copy_of(staged, work)
    normalize(tree, settings["epoch"])
    names = files_below(tree)
    with open(os.path.join(work, "pyramid.wxs"), "w", encoding="utf-8") as f:
        f.write(msi_source(settings, names))
    # wixl takes the files' paths relative to where it runs.
    output(["wixl", "--arch", "x64", "--output", package,
            os.path.join(work, "pyramid.wxs")], env=env, cwd=tree)
    finish_msi(package, settings)


def finish_msi(package, settings):
    """What wixl leaves to do, by libmsi (msitools' library): the PATH
    entry, which Debian 12's wixl 0.101 cannot write (0.106, Debian 13's,
    knows <Environment> and makes its table, empty, in every MSI: what is
    there already is left as it is), and the summary's package code and
    times, which it takes from chance and the clock."""
    # libmsi's GObject bindings, Debian's gir1.2-libmsi-1.0 and python3-gi.
    # pylint: disable=import-outside-toplevel
    import gi
    gi.require_version("Libmsi", "1.0")
    from gi.repository import GLib, Libmsi

    database = Libmsi.Database.new(package, Libmsi.DbFlags.TRANSACT, None)

    def query(sql):
        """Runs a query; what a SELECT selects, as the text of each row's
        first field."""
        ran = Libmsi.Query.new(database, sql)
        ran.execute(None)
        found = []
        try:
            while sql.startswith("SELECT"):
                row = ran.fetch()
                if row is None:
                    break
                found.append(row.get_string(1))
        except GLib.Error:
            pass  # no more rows
        ran.close()
        return found

    if "Environment" not in query("SELECT `Name` FROM `_Tables`"):
        query("CREATE TABLE `Environment` (`Environment` CHAR(72) NOT "
              "NULL, `Name` CHAR(255) NOT NULL LOCALIZABLE, `Value` "
              "CHAR(255) LOCALIZABLE, `Component_` CHAR(72) NOT NULL "
              "PRIMARY KEY `Environment`)")
    # The system's PATH (*), the folder put last, (=) at install, and (-)
    # taken out at uninstall.
    query("INSERT INTO `Environment` (`Environment`, `Name`, `Value`, "
          "`Component_`) VALUES ('PATH', '=-*PATH', '[~];[INSTALLDIR]', "
          "'Program')")
    for action, sequence in [("WriteEnvironmentStrings", 5200),
                             ("RemoveEnvironmentStrings", 3300)]:
        if not query("SELECT `Action` FROM `InstallExecuteSequence` WHERE "
                     "`Action` = '%s'" % action):
            query("INSERT INTO `InstallExecuteSequence` (`Action`, "
                  "`Sequence`) VALUES ('%s', %d)" % (action, sequence))
    summary = Libmsi.SummaryInfo.new(database, 4)
    summary.set_string(Libmsi.Property.UUID,
                       msi_code("package", settings["version"]))
    # Windows' FILETIME: 100 ns since 1601.
    when = (settings["epoch"] + 11644473600) * 10 ** 7
    for time in [Libmsi.Property.CREATED_TM, Libmsi.Property.LASTSAVED_TM]:
        summary.set_filetime(time, when)
    summary.persist()
    database.commit()


def settings_of(record):
    """What packing needs to know, from the build's record."""
    linked = record.get("linked", {})
    if "license" not in linked:
        sys.exit("pack.py: the notices were left out when the program was "
                 "built (its build says why: %s), and a package needs them"
                 % linked.get("left_out", "it was not built"))
    settings = dict(record["pack"])
    settings.update(
        version=record["version"], epoch=record["epoch"],
        maintainer=record["maintainer"], deb_arch=record["platform"],
        rpm_arch=record["row"]["rpm"], license=linked["license"],
        built_using=linked["static_built_using"],
        # Linked dynamically, the program depends on the C library at the
        # version that dpkg-shlibdeps finds it needs, and rpm finds its
        # own needs.
        shlibdeps=record["linkage"] == "dynamic")
    # The description's lines, none longer than Debian's and RPM's 80.
    settings["description"] = "\n".join(
        wrapped for line in settings["description"].split("\n")
        for wrapped in (textwrap.wrap(line, 72) or [""]))
    return settings


def main():
    # A stopped packing still removes its folders.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    record_path, staged, output = sys.argv[1:]
    with open(record_path, encoding="utf-8") as f:
        record = json.load(f)
    settings = settings_of(record)
    env = {name: value for name, value in os.environ.items()
           if name not in ("GZIP", "TAR_OPTIONS", "ZIPOPT")}
    env.update(SOURCE_DATE_EPOCH=str(settings["epoch"]), TZ="UTC0",
               LC_ALL="C")
    work = tempfile.mkdtemp(prefix="packing.", dir=output)
    try:
        made = []
        for entry in record["files"]:
            kind = entry["format"]
            package = os.path.join(output, entry["name"])
            if kind not in MAKERS:
                raise PackingError("no packer for the format %s (%s): "
                                   "scripts/any-build/pack.py packs %s" % (
                                       kind, entry["name"],
                                       ", ".join(MAKERS)))
            MAKERS[kind](settings, staged, os.path.join(work, kind), package,
                         env)
            made.append(package)
    except Failed as error:
        sys.exit("pack.py: %s" % error)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(made))


# The packer of each format of cmake/formats.json, which a row of
# cmake/platforms.json may name: rpmbuild makes its own copy of the staged
# files, elsewhere; each other, a copy of its own in its folder.
MAKERS = {"deb": pack_deb, "rpm": pack_rpm, "tar.gz": pack_tar_gz,
          "zip": pack_zip, "msi": pack_msi}


if __name__ == "__main__":
    main()
