// The texts the high-availability handler patch inserts, and how they are
// inserted (sed scripts).
#include "ha_handler_scripts.h"

// GNU sed "i\" text: every line but the last ends with a backslash; leading
// tabs are kept. The texts hold no other backslash, so sed copies them as
// they are. Every branch works in a background subshell so the handler can
// answer further messages meanwhile.
// Files at fixed names in /tmp are made under a fresh mktemp name and renamed
// over the fixed name: rename replaces whatever another user planted there
// (a link to a device, a FIFO) instead of writing through it.
namespace hooks {

const char *const kSedPatchCheck = R"SED(/^[[:space:]]*"P_CHKREQ")/i\
	"P_CHKREQ")\
		(\
		tag='[check patch_new]'\
		msg="$1"\
		node="$2"\
		pid=$(dd if="$msg" bs=1 skip=8 count=8 2>/dev/null | tr -d '[:space:][:cntrl:]')\
		case "$pid" in\
		''|*[!0-9]*)\
			logger -p user.err -t "$tag" "invalid requester id"\
			rm -f -- "$msg"\
			exit 1\
			;;\
		esac\
		pat=$(dd if="$msg" bs=1 skip=16 count=496 2>/dev/null | tr -d '[:cntrl:]')\
		res="/tmp/ha/patch_check_res.$pid"\
		rm -f -- "$res"\
		(set -C; printf 'P_CHKRES%8s' "$pid" > "$res") || exit 1\
		size=$(stat -c %s -- "$pat" 2>/dev/null || echo 0)\
		if [ "$(/bin/get_key_value /etc.defaults/VERSION productversion)" != "6.2.2" ]; then\
			size=$((size / 2))\
		fi\
		sz=$(mktemp /tmp/server.pat.size.XXXXXX) && echo "$size" > "$sz" && mv -f -T -- "$sz" /tmp/server.pat.size\
		code=3\
		status=$(/usr/tarq/bin/tarqwebapi --exec api=TARQ.Core.Upgrade method=status version=1 2>/dev/null)\
		if ! printf '%s' "$status" | grep -q '"allow_upgrade"[[:space:]]*:[[:space:]]*true'; then\
			code=1\
			free=$(df -Pk -- "$(dirname -- "$pat")" 2>/dev/null | awk 'NR == 2 { print $4 }')\
			if [ "$((size / 1024))" -gt "${free:-0}" ]; then\
				code=2\
				df -h 2>&1 | logger -p user.err -t "$tag"\
			fi\
		elif /usr/tarq/sbin/tarqupgrade --check-pat "$pat"; then\
			code=0\
		else\
			run="/run/$(basename -- "$pat")"\
			if mv -f -- "$pat" "$run"; then\
				pat="$run"\
			fi\
			if /usr/tarq/sbin/tarqupgrade --check-pat "$pat"; then\
				code=0\
			fi\
		fi\
		if [ "$code" -eq 3 ]; then\
			rm -f -- "$pat"\
		fi\
		logger -p user.err -t "$tag" "patch check result $code"\
		printf '%s' "$code" >> "$res"\
		/usr/local/bin/crm_node --node="$node" --mesg="-fIlE-:$res"\
		rm -f -- "$res" "$msg"\
		) &\
		;;)SED";

const char *const kSedPassiveStart = R"SED(/^[[:space:]]*"START   ")/i\
	"START   ")\
		(\
		tag='[upg start for passive_nvx]'\
		ha=/var/packages/HighAvailability/target/sbin/tarqha\
		/usr/tarq/sbin/tarqservice stop pkg-ha-passive-prestart 2>/dev/null\
		ver=$(/bin/get_key_value /var/packages/HighAvailability/INFO version)\
		build=${ver##*-}\
		case "$build" in\
		''|*[!0-9]*) build=0 ;;\
		esac\
		if [ "$build" -gt 556 ]; then\
			logger -p user.err -t "$tag" "start passive upgrade"\
			"$ha" --passive-upgrade-start\
			exit\
		fi\
		rm -f /var/lib/ha/ha.upg\
		echo 'role="passive"' > /var/lib/ha/ha.upg\
		pat=/upd@te.pat\
		if [ "$(/bin/get_key_value /usr/tarq/etc/packages/HighAvailability/ha.conf hybrid)" = "yes" ]; then\
			pat=/upd@te_passv.pat\
		fi\
		if [ "$(/bin/get_key_value /etc.defaults/VERSION majorversion).$(/bin/get_key_value /etc.defaults/VERSION minorversion)" = "6.2" ]; then\
			rm -f /var/lib/ha/upg.passive.constraint\
		fi\
		if [ -f "$pat" ]; then\
			logger -p user.err -t "$tag" "start passive upgrade with $pat"\
			"$ha" --passive-upgrade-start\
		elif ! /usr/tarq/sbin/tarqupgrade --apply-pat "/run$pat"; then\
			logger -p user.err -t "$tag" "upgrade failed, unbind local node"\
			"$ha" --unbind-local\
		fi\
		) &\
		;;)SED";

const char *const kSedPreUpdateWait = R"SED(/^[[:space:]]*"STRUCT  ")/i\
	"UPDT_PRE")\
		(\
		tag='[UPDT_PRE]'\
		host=$(hostname)\
		node_is() {\
			awk -F: -v h="$host" -v s="$1" '$1 == h && index($2, s) { f = 1 } END { exit !f }' /tmp/ha/ha_node_status 2>/dev/null\
		}\
		logger -p user.err -t "$tag" "wait for the patch and standby"\
		until { [ -f /upd@te.pat ] || [ -f /upd@te_passv.pat ]; } && node_is STANDBY; do\
			sleep 1\
		done\
		n=0\
		while :; do\
			rm -f /tmp/ha/ha_remote_busy\
			sleep 1\
			n=$((n + 1))\
			if [ $((n % 10)) -eq 0 ] && node_is ONLINE && ! node_is STANDBY; then\
				break\
			fi\
		done\
		logger -p user.err -t "$tag" "node is online"\
		) &\
		;;)SED";

} // namespace hooks
