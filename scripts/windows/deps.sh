# The recipe of the Windows build's static libraries, sourced by
# scripts/build-windows.sh; the cache key covers this file, the patches and
# the toolchain file, so any change here rebuilds them.
#
# Needs from the caller: ROOT, BUILD_DIR, TOOLCHAIN, APT_OPTS and say().

# Debian source packages, fetched with apt-get source.
DEP_SOURCES=(curl nghttp2 c-ares)
# Files whose text changes what is built (the cache key covers them).
DEP_PATCHES=()
# Libraries a static libcurl with c-ares and Schannel needs from Windows.
WIN_SYSTEM_LIBS="-lws2_32 -liphlpapi -ladvapi32 -lcrypt32 -lbcrypt -lsecur32"

# build_deps OUT: builds and installs every library into the prefix OUT.
build_deps() {
  local out=$1 src=$BUILD_DIR/deps/src bld=$BUILD_DIR/deps/build
  rm -rf "$BUILD_DIR/deps"
  mkdir -p "$src" "$bld"
  say "fetching ${DEP_SOURCES[*]} from Debian"
  (cd "$src" && apt-get "${APT_OPTS[@]}" source -qq "${DEP_SOURCES[@]}" >/dev/null)
  local nghttp2 cares curl
  nghttp2=$(echo "$src"/nghttp2-*/) cares=$(echo "$src"/c-ares-*/) curl=$(echo "$src"/curl-*/)
  # mingw-w64 defines the IPv4 address size only as NS_INADDRSZ, the name
  # the rest of this file already uses (later c-ares releases use it
  # throughout). A substitution, not a patch: Debian's security updates
  # change the lines around it.
  local pton=$cares/src/lib/inet_net_pton.c
  sed -i -E 's/(^|[^_A-Za-z0-9])INADDRSZ/\1NS_INADDRSZ/g' "$pton"
  if grep -Eq '(^|[^_A-Za-z0-9])INADDRSZ' "$pton"; then
    echo "build-windows: INADDRSZ left in $pton" >&2
    return 1
  fi

  local common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_PREFIX_PATH="$out" -DVELQUIST_WIN_DEPS="$out")

  say "building nghttp2"
  # winpthreads offers clock_gettime as well as GetTickCount64; with both
  # nghttp2 1.52 leaves its time function undefined.
  cmake -S "$nghttp2" -B "$bld/nghttp2" "${common[@]}" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0 >"$bld/nghttp2.log"
  cmake --build "$bld/nghttp2" --target install >>"$bld/nghttp2.log"

  say "building c-ares"
  cmake -S "$cares" -B "$bld/c-ares" "${common[@]}" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF >"$bld/c-ares.log"
  cmake --build "$bld/c-ares" --target install >>"$bld/c-ares.log"

  say "building curl"
  # HAS_ALPN: curl compiles Schannel's ALPN only for MSVC; without it HTTP/2
  # is never negotiated. The system libraries go on every link because curl's
  # checks do not know what the static c-ares needs.
  cmake -S "$curl" -B "$bld/curl" "${common[@]}" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$out/include" -DNGHTTP2_LIBRARY="$out/lib/libnghttp2.a" \
    -DENABLE_ARES=ON -DCARES_INCLUDE_DIR="$out/include" -DCARES_LIBRARY="$out/lib/libcares.a" \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB -DCARES_STATICLIB -DHAS_ALPN=1" \
    -DCMAKE_C_STANDARD_LIBRARIES="$WIN_SYSTEM_LIBS" >"$bld/curl.log"
  cmake --build "$bld/curl" --target install >>"$bld/curl.log"

  say "building googletest"
  cmake -S /usr/src/googletest -B "$bld/googletest" "${common[@]}" -DBUILD_GMOCK=OFF \
    -Dgtest_disable_pthreads=OFF >"$bld/googletest.log"
  cmake --build "$bld/googletest" --target install >>"$bld/googletest.log"

  # A header-only library: a copy, so the Windows build never searches /usr/include.
  mkdir -p "$out/include"
  cp -r /usr/include/nlohmann "$out/include/"
  echo "$DEP_VERSIONS" >"$out/VERSIONS"
}
