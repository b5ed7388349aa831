# The card server in a container: Debian 12's libraries and fonts, and the
# renderer of this tree's build (./run.sh or ./test.sh builds it first):
#   podman build -t marvolet -f Containerfile .
#   podman run --read-only -p 8000:8000 marvolet
# Nothing is fetched at run time. BASE names another Debian 12 image, such as
# one made offline by mmdebstrap and podman import.
ARG BASE=docker.io/library/debian:12-slim
FROM ${BASE}
# The server draws on the CPU alone: GL's drivers (and the compiler they
# load) are never installed, nor documentation.
RUN printf '%s\n' 'path-exclude=/usr/share/doc/*' 'path-exclude=/usr/share/man/*' \
      'path-exclude=/usr/share/locale/*' 'path-exclude=/usr/lib/*/dri/*' \
      'path-exclude=/usr/lib/*/libLLVM-*' 'path-exclude=/usr/lib/*/libz3.so*' \
      > /etc/dpkg/dpkg.cfg.d/marvolet-slim \
 && apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libqt6gui6 qt6-image-formats-plugins libmicrohttpd12 libcurl4 libheif1 libwebp7 \
      libwebpdemux2 libdeflate0 libtiff6 libicu72 fontconfig fonts-dejavu-core \
      fonts-arphic-uming fonts-noto-color-emoji ca-certificates \
 && apt-get clean && rm -rf /var/lib/apt/lists/* \
 && fc-cache -s \
 && useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin marvolet
COPY build/stripped/marvolet-render build/stripped/marvolet-render-core.so \
     build/stripped/marvolet-render-serve.so /usr/lib/marvolet/
COPY build/bin/素材 /usr/lib/marvolet/素材
RUN ln -s /usr/lib/marvolet/marvolet-render /usr/bin/marvolet-render
USER marvolet
ENV QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp XDG_CACHE_HOME=/tmp
EXPOSE 8000
HEALTHCHECK --interval=10s --timeout=3s --start-period=5s \
  CMD ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8000 && printf 'GET /healthz HTTP/1.0\\r\\n\\r\\n' >&3 && grep -q '^ok' <&3"]
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/marvolet-render"]
CMD ["--serve", "0.0.0.0:8000"]
