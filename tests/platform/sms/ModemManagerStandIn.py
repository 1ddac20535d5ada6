'''A stand-in ModemManager for the SMS tests, as a python-dbusmock template.

It serves the object manager of ModemManager with modems that offer the
Messaging interface, and SMS objects made by Messaging.Create. Each Send and
each Delete is appended as one line to the file named by "record", before the
caller gets its answer:
  send PATH NUMBER TEXT CLASS REPORT REFUSED   (NUMBER and TEXT as hex of their UTF-8)
  delete PATH

Parameters (a JSON dictionary):
  record        path of the record file (required)
  modems        modems with messaging (default 1)
  plain_modems  modems without messaging, listed first (default 0)
  refuse        a D-Bus error name that every Send raises (default: none, it sends)
  delay         seconds that Send takes before it answers (default 0)
'''

import time

import dbus
from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.ModemManager1'
MAIN_OBJ = '/org/freedesktop/ModemManager1'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MODEM = 'org.freedesktop.ModemManager1.Modem'
MESSAGING = 'org.freedesktop.ModemManager1.Modem.Messaging'
SMS = 'org.freedesktop.ModemManager1.Sms'
SMS_STATE_SENT = 5


def load(mock, parameters):
    record = parameters['record']
    refuse = parameters.get('refuse')
    delay = float(parameters.get('delay', 0))
    counter = [0]

    def write(*fields):
        with open(record, 'a', encoding='UTF-8') as out:
            out.write(' '.join(str(f) for f in fields) + '\n')

    def hexed(text):
        return str(text).encode('UTF-8').hex() or '-'

    def send(sms):
        if delay:
            time.sleep(delay)
        props = sms.props[SMS]
        write('send', sms.path, hexed(props['Number']), hexed(props['Text']), int(props['Class']),
              int(bool(props['DeliveryReportRequest'])), int(bool(refuse)))
        if refuse:
            raise dbus.exceptions.DBusException('refused by the stand-in', name=refuse)
        props['State'] = dbus.UInt32(SMS_STATE_SENT)

    def create(modem, properties):
        path = f'{MAIN_OBJ}/SMS/{counter[0]}'
        counter[0] += 1
        mock.AddObject(path, SMS, {
            'Number': dbus.String(properties['number']),
            'Text': dbus.String(properties['text']),
            'Class': dbus.Int32(properties.get('class', -1)),
            'DeliveryReportRequest': dbus.Boolean(properties.get('delivery-report-request', False)),
            'State': dbus.UInt32(0),
        }, [])
        mockobject.objects[path].AddMethod(SMS, 'Send', '', '', send)
        return dbus.ObjectPath(path)

    def delete(modem, path):
        write('delete', path)
        mock.RemoveObject(path)

    plain = int(parameters.get('plain_modems', 0))
    for i in range(plain + int(parameters.get('modems', 1))):
        path = f'{MAIN_OBJ}/Modem/{i}'
        mock.AddObject(path, MODEM, {'State': dbus.Int32(8)}, [])
        if i >= plain:
            modem = mockobject.objects[path]
            modem.AddProperties(MESSAGING, dbus.Dictionary({
                'Messages': dbus.Array([], signature='o'),
                'SupportedStorages': dbus.Array([], signature='u'),
                'DefaultStorage': dbus.UInt32(0),
            }, signature='sv'))
            modem.AddMethod(MESSAGING, 'Create', 'a{sv}', 'o', create)
            modem.AddMethod(MESSAGING, 'Delete', 'o', '', delete)

    print('ready', flush=True)
